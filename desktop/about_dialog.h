#pragma once
// The About box: the application icon, the program's name and version, and the notice line.

#include <QDialog>

namespace quillon {

class AboutDialog final : public QDialog {
  public:
    explicit AboutDialog(QWidget* parent = nullptr);

    static constexpr char kVersionText[] = "Quillon Version 3.48";
    static constexpr char kNoticeText[] = "(C) 2026 The Quillon developers";
};

}  // namespace quillon
