#include "desktop/program_document.h"

#include "views/program_view.h"

namespace quillon {

QWidget* MakeProgramView(Document& document, MainWindow& window) {
    auto* view =
        new ProgrammingView(window.App(), window.Timers(), window.Frame(), window.Prompt());
    document.SetViewTick([view] { view->OnTimerTick(); });
    document.SetViewActivated([view] { view->Host().Session().Activate(); });
    view->SetTitleSink([&document](const QString& title) { document.SetTitle(title); });
    return view;
}

}  // namespace quillon
