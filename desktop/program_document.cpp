/*
 * Builds a ProgrammingView from the main window's services and wires the child's tick, activation,
 * close guard, file opening and title to it.
 */
#include "desktop/program_document.h"

#include "views/program_view.h"

namespace quillon {

QWidget* MakeProgramView(ViewWindow& child, MainWindow& window) {
    auto* view =
        new ProgrammingView(window.App(), window.Timers(), window.Frame(), window.Prompt());
    child.SetTick([view] { view->OnTimerTick(); });
    child.SetActivated([view] { view->Host().Session().Activate(); });
    child.SetCloseGuard([view] { return view->MayStop(); });
    child.SetFileOpener([view](const QString& path) { return view->OpenFile(path); });
    // Holds the child by reference, so the child must outlive the view.
    view->SetTitleSink([&child](const QString& title) { child.SetTitle(title); });
    return view;
}

}  // namespace quillon
