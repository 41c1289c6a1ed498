#include "views/qt_prompt.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quillon {
namespace {

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Caption(std::string_view caption) {
    return caption.empty() ? QStringLiteral("Quillon") : Text(caption);
}

QMessageBox::Icon IconOf(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::Information:
            return QMessageBox::Information;
        case PromptIcon::Warning:
            return QMessageBox::Warning;
        case PromptIcon::Error:
            return QMessageBox::Critical;
        case PromptIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

void QtPrompt::ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) {
    QMessageBox box(IconOf(icon), Caption(caption), Text(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtPrompt::AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) {
    QMessageBox box(icon == PromptIcon::None ? QMessageBox::Question : IconOf(icon),
                    Caption(caption), Text(text), QMessageBox::Yes | QMessageBox::No, parent_);
    return box.exec() == QMessageBox::Yes;
}

bool QtPrompt::AskYesNoDefaultNo(std::string_view text, std::string_view caption) {
    QMessageBox box(QMessageBox::Warning, Caption(caption), Text(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

YesNoCancel QtPrompt::AskYesNoCancel(std::string_view text, std::string_view caption) {
    QMessageBox box(QMessageBox::Question, Caption(caption), Text(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent_);
    // The one three-way question is ERASE ALL's: Enter must not erase.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
        case QMessageBox::Yes:
            return YesNoCancel::Yes;
        case QMessageBox::No:
            return YesNoCancel::No;
        default:
            return YesNoCancel::Cancel;
    }
}

QString QtPrompt::ChooseFileToOpen(QWidget* parent, const QString& caption,
                                   const QString& initialPath, const QStringList& filters) {
    return QFileDialog::getOpenFileName(parent != nullptr ? parent : parent_, caption, initialPath,
                                        filters.join(QStringLiteral(";;")));
}

}  // namespace quillon
