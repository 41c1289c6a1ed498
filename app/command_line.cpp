#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillon {
namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Reads a decimal number as "%d" does: leading blanks, an optional sign, digits.
bool ReadDecimal(std::string_view text, int& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    int parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (error != std::errc() || end == first) return false;
    value = parsed;
    return true;
}

}  // namespace

void ParseParam(std::string_view param, bool isFlag, CommandLineInfo& info, int& selectedPort) {
    if (!isFlag) {
        info.commandLineFile = std::string(param);
        info.commandLineFileGiven = true;
        return;
    }
    const std::string upper = Upper(param);
    if (upper.rfind("COM", 0) != 0) return;  // not ours
    info.connectAtStart = true;
    const size_t colon = upper.find("COM:");
    const size_t start = colon != std::string::npos ? colon + 4 : 3;
    const std::string_view number = param.substr(std::min(start, param.size()));
    if (!number.empty() && number.front() == '/') {
        info.devicePath = std::string(number);
        return;
    }
    int port = 0;
    if (ReadDecimal(number, port)) selectedPort = port;
}

void ParseArgument(std::string_view argument, CommandLineInfo& info, int& selectedPort) {
    const bool dashFlag = !argument.empty() && argument.front() == '-';
    // On Linux "/..." is normally a path; only "/COM" followed by a number or ':' is a flag.
    bool slashFlag = false;
    if (argument.size() >= 4 && argument.front() == '/' && Upper(argument.substr(1, 3)) == "COM") {
        const char next = argument.size() > 4 ? argument[4] : '\0';
        slashFlag = next == '\0' || next == ':' || next == '-' || next == '+' || next == ' ' ||
                    std::isdigit(static_cast<unsigned char>(next)) != 0;
    }
    if (dashFlag || slashFlag) {
        ParseParam(argument.substr(1), true, info, selectedPort);
    } else {
        ParseParam(argument, false, info, selectedPort);
    }
}

}  // namespace quillon
