#pragma once
// The programming view as a document's view: made for the document, ticked by it, and naming
// its window through it.

#include "desktop/document_shell.h"
#include "desktop/main_window.h"

namespace quillon {

QWidget* MakeProgramView(Document& document, MainWindow& window);

}  // namespace quillon
