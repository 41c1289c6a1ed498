#include "app/command_line.h"

#include <algorithm>
#include <cctype>

#include "app/port_text.h"
#include "platform/parse_number.h"

namespace quillon {
namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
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
    if (const auto port = ParsePortText(param)) {
        if (port->kind == PortText::Kind::Device) info.devicePath = port->device;
        if (port->kind == PortText::Kind::Com) selectedPort = port->com;
        return;
    }
    // Beyond the plain forms, the number is read as "%d" reads it ("-COM7x" is COM 7, and
    // "-COM999" selects USB); a text without one keeps the port.
    const size_t colon = upper.find("COM:");
    const size_t start = colon != std::string::npos ? colon + 4 : 3;
    if (const auto number = ReadLeadingDecimal(param.substr(std::min(start, param.size()))))
        selectedPort = *number;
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
