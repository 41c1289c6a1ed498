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
    QString ChooseFileToOpen(QWidget*, const FileDialogRequest& r) override {
        fileDialogs.push_back({r.caption, r.initialName, r.filters, r.folder, r.defaultSuffix});
        return chosenFile;
    }
    QString ChooseFileToSave(QWidget*, const FileDialogRequest& r) override {
        saveDialogs.push_back({r.caption, r.initialName, r.filters, r.folder, r.defaultSuffix});
        return chosenSaveFile;
    }

    struct FileDialog {
        QString caption, initialPath;  // initialPath: the request's initial name
        QStringList filters;
        QString folder, defaultSuffix;
    };
    std::vector<std::string> messages, questions;
    // Runs as each message is shown, e.g. to see what the screen held at that moment.
    std::function<void(const std::string&)> onMessage;
    std::deque<bool> yesNo;
    bool defaultYesNo = false;
    YesNoCancel yesNoCancel = YesNoCancel::Yes;
    QString chosenFile, chosenSaveFile;
    std::vector<FileDialog> fileDialogs, saveDialogs;
};

}  // namespace quillon::testing
