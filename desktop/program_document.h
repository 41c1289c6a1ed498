#pragma once
// The programming view in its child window: made for the window, ticked through it, and naming
// the window.

#include "desktop/view_windows.h"
#include "desktop/main_window.h"

namespace quillon {

QWidget* MakeProgramView(ViewWindow& child, MainWindow& window);

}  // namespace quillon
