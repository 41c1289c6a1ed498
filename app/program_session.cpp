#include "app/program_session.h"

#include "protocol/events.h"

namespace quillon {

CProgramSession::CProgramSession(CQuillonApp& app, TimerService& timers, ProcedureView& view,
                                 ProcedureRouting& routing, MessageTarget& viewTarget)
    : app_(app),
      view_(view),
      commands_(app.Link()),
      engine_(app.Link(), commands_, app, timers, view, routing, image_, match_) {
    app_.Link().SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
    app_.Link().RegisterView(&viewTarget);
    app_.ResetFramer(false);
}

CProgramSession::~CProgramSession() {
    app_.Link().RegisterView(nullptr);
    app_.Link().SetProcedureIdleQuery({});
}

void CProgramSession::Handle(const Message& message) {
    if (message.id == WM_LDR_STATS) {
        view_.ShowStatistics();
        return;
    }
    engine_.HandleMessage(message);
}

LoadResult CProgramSession::LoadFile(const std::filesystem::path& path, ProgramType type,
                                     ImageLoadSink& sink) {
    if (type == ProgramType::None) type = DetectFileType(path);
    if (type == ProgramType::None) {
        LoadResult result;
        result.reason = std::string(kUndeterminedCommandLineFileText);
        view_.ShowMessage(kUndeterminedCommandLineFileText, {}, PromptIcon::Warning);
        return result;
    }
    engine_.Settings().programType = type;
    return LoadImageFile(image_, match_, path, type, view_, sink);
}

}  // namespace quillon
