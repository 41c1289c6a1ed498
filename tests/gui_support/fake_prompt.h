#pragma once
// A scripted person: records every message and question, answers from a list set by the test.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "views/qt_prompt.h"

namespace quillon::testing {

class FakePrompt final : public DesktopPrompt {
  public:
    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon) override {
        messages.push_back(std::string(caption) + ": " + std::string(text));
        if (onMessage) onMessage(messages.back());
    }
    bool AskYesNo(std::string_view text, std::string_view, PromptIcon) override {
        questions.emplace_back(text);
        if (yesNo.empty()) return defaultYesNo;
        const bool answer = yesNo.front();
        yesNo.pop_front();
        return answer;
    }
    YesNoCancel AskYesNoCancel(std::string_view text, std::string_view) override {
        questions.emplace_back(text);
        return yesNoCancel;
    }
    QString ChooseFileToOpen(QWidget*, const QString& caption, const QString& initialPath,
                             const QStringList& filters) override {
        fileDialogs.push_back({caption, initialPath, filters});
        return chosenFile;
    }

    struct FileDialog {
        QString caption, initialPath;
        QStringList filters;
    };
    std::vector<std::string> messages, questions;
    // Runs as each message is shown, e.g. to see what the screen held at that moment.
    std::function<void(const std::string&)> onMessage;
    std::deque<bool> yesNo;
    bool defaultYesNo = false;
    YesNoCancel yesNoCancel = YesNoCancel::Yes;
    QString chosenFile;
    std::vector<FileDialog> fileDialogs;
};

}  // namespace quillon::testing
