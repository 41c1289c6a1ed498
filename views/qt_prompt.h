#pragma once
// Questions and messages for a person, as the engine and the firmware layer ask them, shown as
// message boxes; and the file dialog. Tests put a scripted fake in its place.

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string_view>

#include "platform/user_prompt.h"
#include "procedures/procedure_engine.h"

namespace quillon {

// What a file dialog offers.
struct FileDialogRequest {
    QString caption;
    // Where it starts; empty: the working folder.
    QString folder;
    // The file name it starts with; a pattern ("*.bin") is left to the filters.
    QString initialName;
    // "Name (*.a *.b)" entries; the first is selected.
    QStringList filters;
    // Added to a name typed without an extension ("hex": "fw" means "fw.hex").
    QString defaultSuffix;
};

// Choosing a file to open or to save.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // The chosen path of an existing file, or an empty string when the person cancelled.
    virtual QString ChooseFileToOpen(QWidget* parent, const FileDialogRequest& request) = 0;
    // The path to write; a file that exists is replaced only once the person agreed. Empty when
    // the person cancelled (a chooser that cannot ask answers so).
    virtual QString ChooseFileToSave(QWidget* parent, const FileDialogRequest& request) {
        (void)parent;
        (void)request;
        return {};
    }
};

// The toolkit's dialog for a request: to open an existing file, or to save one.
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileDialogRequest& request,
                                            bool save);

// Everything a window asks of a person.
class DesktopPrompt : public UserPrompt, public FileChooser {
  public:
    // No is the default button (Enter), Cancel the escape.
    virtual YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) = 0;
    // A question that risks something on Yes: No is the default button, so Enter keeps what
    // runs. True for Yes.
    virtual bool AskYesNoDefaultNo(std::string_view text, std::string_view caption) {
        return AskYesNo(text, caption, PromptIcon::Warning);
    }
};

class QtPrompt final : public DesktopPrompt {
  public:
    // Boxes are owned by `parent` (may change, e.g. once the main window exists).
    explicit QtPrompt(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }

    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) override;
    bool AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) override;
    YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) override;
    bool AskYesNoDefaultNo(std::string_view text, std::string_view caption) override;
    QString ChooseFileToOpen(QWidget* parent, const FileDialogRequest& request) override;
    QString ChooseFileToSave(QWidget* parent, const FileDialogRequest& request) override;

  private:
    QWidget* parent_;
};

}  // namespace quillon
