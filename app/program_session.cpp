#include "app/program_session.h"

namespace quillon {

CProgramSession::CProgramSession(CQuillonApp& app, TimerService& timers, ProcedureView& view,
                                 ProcedureRouting& routing)
    : app_(app),
      view_(view),
      commands_(app.Link()),
      engine_(app.Link(), commands_, app, timers, view, routing, image_, match_) {
    Activate();
    app_.ResetFramer(false);
}

CProgramSession::~CProgramSession() {
    // Another session may have the link's events by now; only our own registration goes.
    if (app_.Link().View() != this) return;
    app_.Link().RegisterView(nullptr);
    app_.Link().SetProcedureIdleQuery({});
}

bool CProgramSession::Activate() {
    CLoaderLink& link = app_.Link();
    if (link.View() == this) return true;
    // A running procedure keeps its replies.
    if (link.View() != nullptr && !link.RegisteredViewIdle()) return false;
    link.SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
    link.RegisterView(this);
    return true;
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
        view_.ShowMessage(unreadable.empty()
                              ? std::string(kUndeterminedCommandLineFileText)
                              : std::string(kUndeterminedCommandLineFileText) + "\n" + unreadable,
                          {}, PromptIcon::Warning);
        return result;
    }
    engine_.Settings().programType = type;
    return LoadImageFile(image_, match_, path, type, view_, sink);
}

}  // namespace quillon
