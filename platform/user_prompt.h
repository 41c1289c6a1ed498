#pragma once
// The modal questions and message boxes the procedures and the front-ends need. The desktop
// program shows real message boxes, the command-line programmer answers from its flags or a
// terminal, tests script the answers.

#include <string_view>

namespace quillon {

enum class PromptIcon {
    None,
    Information,
    Warning,
    Error,
};

class UserPrompt {
  public:
    virtual ~UserPrompt() = default;
    // A message with an OK button. An empty caption means the application's name.
    virtual void ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) = 0;
    // A question with Yes and No buttons; true for Yes.
    virtual bool AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) = 0;
};

}  // namespace quillon
