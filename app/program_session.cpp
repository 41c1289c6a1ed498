#include "app/program_session.h"

#include "protocol/events.h"

namespace quillon {

CProgramSession::CProgramSession(CQuillonApp& app, TimerService& timers, ProcedureView& view,
                                 ProcedureRouting& routing, MessageTarget& viewTarget)
    : app_(app),
      view_(view),
      viewTarget_(viewTarget),
      commands_(app.Link()),
      engine_(app.Link(), commands_, app, timers, view, routing, image_, match_) {
    Activate();
    app_.ResetFramer(false);
}

CProgramSession::~CProgramSession() {
    // Another session may have the link's events by now; only our own registration goes.
    if (app_.Link().View() != &viewTarget_) return;
    app_.Link().RegisterView(nullptr);
    app_.Link().SetProcedureIdleQuery({});
}

bool CProgramSession::Activate() {
    CLoaderLink& link = app_.Link();
    if (link.View() == &viewTarget_) return true;
    // A running procedure keeps its replies.
    if (link.View() != nullptr && !link.RegisteredViewIdle()) return false;
    link.SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
    link.RegisterView(&viewTarget_);
    return true;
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
        // A file that cannot be read says why; only a readable one of no known kind gets the
        // general text.
        LoadResult result;
        const std::string unreadable = UnreadableFileReason(path);
        result.reason =
            unreadable.empty() ? std::string(kUndeterminedCommandLineFileText) : unreadable;
        view_.ShowMessage(unreadable.empty() ? std::string(kUndeterminedCommandLineFileText)
                                             : std::string(kUndeterminedCommandLineFileText) +
                                                   "\n" + unreadable,
                          {}, PromptIcon::Warning);
        return result;
    }
    engine_.Settings().programType = type;
    return LoadImageFile(image_, match_, path, type, view_, sink);
}

}  // namespace quillon
