#pragma once
// Questions and messages for a person, as the engine and the firmware layer ask them, shown as
// message boxes; and the file dialog. Tests put a scripted fake in its place.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <string_view>

#include "platform/user_prompt.h"
#include "procedures/procedure_engine.h"

namespace quillon {

// Choosing a file to open.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // The chosen path, or an empty string when the person cancelled.
    virtual QString ChooseFileToOpen(QWidget* parent, const QString& caption,
                                     const QString& initialPath, const QStringList& filters) = 0;
};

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
    QString ChooseFileToOpen(QWidget* parent, const QString& caption, const QString& initialPath,
                             const QStringList& filters) override;

  private:
    QWidget* parent_;
};

}  // namespace quillon
