#pragma once
// The "Getting Started" dialog: fixed instructions for programming a receiver, shown in a
// read-only field that scrolls vertically.

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace quillon {

class Help final : public QDialog {
  public:
    explicit Help(QWidget* parent = nullptr);

    // Shows a dialog with no owner modally; returns once the person has closed it.
    static void RunModal();

    // The instructions as stored: 45 lines in four sections, each line ended by CR LF.
    static QString Text();

  private:
    QPlainTextEdit* text_;
};

}  // namespace quillon
