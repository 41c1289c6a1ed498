#include "app/command_line.h"

#include <algorithm>
#include <cctype>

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

void ParseParam(std::string_view param, bool isFlag, CommandLineInfo& info) {
    if (!isFlag) {
        info.commandLineFile = std::string(param);
        info.commandLineFileGiven = true;
        return;
    }
    const std::string upper = Upper(param);
    if (upper.rfind("COM", 0) != 0) return;  // not ours
    info.connectAtStart = true;
    if (const auto port = ParsePortSelection(param);
        port && (port->kind == PortSelection::Kind::Com ||
                 port->kind == PortSelection::Kind::Device)) {
        info.port = port;
        return;
    }
    // Beyond the plain forms, the number is read as "%d" reads it ("-COM7x" is COM 7, and
    // "-COM999", the number that has always stood for USB, selects USB); a text without one
    // keeps the port.
    const size_t colon = upper.find("COM:");
    const size_t start = colon != std::string::npos ? colon + 4 : 3;
    const auto number = ReadLeadingDecimal(param.substr(std::min(start, param.size())));
    if (!number || *number < 1) return;
    info.port = *number <= PortSelection::kHighestCom ? PortSelection::ComPort(*number)
                                                      : PortSelection::UsbReceiver();
}

void ParseArgument(std::string_view argument, CommandLineInfo& info) {
    const bool dashFlag = !argument.empty() && argument.front() == '-';
    // On Linux "/..." is normally a path; only "/COM" followed by a number or ':' is a flag.
    bool slashFlag = false;
    if (argument.size() >= 4 && argument.front() == '/' && Upper(argument.substr(1, 3)) == "COM") {
        const char next = argument.size() > 4 ? argument[4] : '\0';
        slashFlag = next == '\0' || next == ':' || next == '-' || next == '+' || next == ' ' ||
                    std::isdigit(static_cast<unsigned char>(next)) != 0;
    }
    if (dashFlag || slashFlag) {
        ParseParam(argument.substr(1), true, info);
    } else {
        ParseParam(argument, false, info);
    }
}

}  // namespace quillon
