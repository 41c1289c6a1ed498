#pragma once
// What `quillon --help` and `quillon --version` print: answered before any window or display is
// needed, so they work in a terminal without a desktop.

#include <optional>
#include <string>
#include <vector>

namespace quillon {

// The text to print for these arguments (every argument after the program's name), or nothing
// when the desktop should start.
std::optional<std::string> CommandLineAnswer(const std::vector<std::string>& arguments);

}  // namespace quillon
