/*
 * Shows the engine's messages and questions as modal QMessageBoxes owned by parent_, and builds
 * and runs QFileDialogs for choosing files. Each question runs exec() and maps the pressed button
 * to its answer; an empty caption becomes "Quillon".
 */
#include "views/qt_prompt.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quillon {
namespace {

QString Text(std::string_view text) {
    // Passes the view's size along, so the text need not end in a null character.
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
    // PromptIcon::None, and any value the switch does not list, gets no icon.
    return QMessageBox::NoIcon;
}

}  // namespace

void QtPrompt::ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) {
    QMessageBox box(IconOf(icon), Caption(caption), Text(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtPrompt::AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) {
    // A yes/no question asked without an icon still shows the question mark.
    QMessageBox box(icon == PromptIcon::None ? QMessageBox::Question : IconOf(icon),
                    Caption(caption), Text(text), QMessageBox::Yes | QMessageBox::No, parent_);
    return box.exec() == QMessageBox::Yes;
}

bool QtPrompt::AskYesNoDefaultNo(std::string_view text, std::string_view caption) {
    QMessageBox box(QMessageBox::Warning, Caption(caption), Text(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    box.setDefaultButton(QMessageBox::No);
    // Escape also answers No, so dismissing the box never counts as Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

YesNoCancel QtPrompt::AskYesNoCancel(std::string_view text, std::string_view caption) {
    QMessageBox box(QMessageBox::Question, Caption(caption), Text(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent_);
    // The one three-way question is ERASE ALL's: Enter must not erase.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::Cancel);
    // Escape and the window's close button both give the escape button (Cancel); the default
    // branch turns any other result into Cancel as well.
    switch (box.exec()) {
        case QMessageBox::Yes:
            return YesNoCancel::Yes;
        case QMessageBox::No:
            return YesNoCancel::No;
        default:
            return YesNoCancel::Cancel;
    }
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileDialogRequest& request,
                                            bool save) {
    auto dialog = std::make_unique<QFileDialog>(parent, request.caption, request.folder);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts a name that does not exist yet; opening accepts only an existing file.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!request.filters.isEmpty()) dialog->setNameFilters(request.filters);
    dialog->setDefaultSuffix(request.defaultSuffix);
    // A name with '*' or '?' is a pattern, so it is not preselected and the filters alone decide
    // what is listed.
    const bool pattern = request.initialName.contains(QLatin1Char('*')) ||
                         request.initialName.contains(QLatin1Char('?'));
    if (!request.initialName.isEmpty() && !pattern) dialog->selectFile(request.initialName);
    return dialog;
}

namespace {

QString Run(QFileDialog& dialog) {
    // A cancelled dialog gives an empty string, which is FileChooser's answer for a cancel.
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

}  // namespace

QString QtPrompt::ChooseFileToOpen(QWidget* parent, const FileDialogRequest& request) {
    // Without a parent of its own, the dialog belongs to the prompt's parent_.
    const auto dialog = MakeFileDialog(parent != nullptr ? parent : parent_, request, false);
    return Run(*dialog);
}

QString QtPrompt::ChooseFileToSave(QWidget* parent, const FileDialogRequest& request) {
    const auto dialog = MakeFileDialog(parent != nullptr ? parent : parent_, request, true);
    return Run(*dialog);
}

}  // namespace quillon
