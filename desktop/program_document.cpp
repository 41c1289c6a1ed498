#include "desktop/program_document.h"

#include "views/program_view.h"

namespace quillon {

QWidget* MakeProgramView(BaseDoc& document, MainWindow& window) {
    auto* view = new CProgramView(window.App(), window.Timers(), window.Frame(), window.Prompt());
    document.SetViewTick([view] { view->OnTimerTick(); });
    document.SetViewActivated([view] { view->Host().Session().Activate(); });
    view->SetTitleSink([&document](const QString& title) { document.SetTitle(title); });
    return view;
}

}  // namespace quillon
