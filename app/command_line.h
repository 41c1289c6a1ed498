#pragma once
// The command line: "-COM<n>", "/com:<n>", "-COM:/dev/path" select a port and connect at start;
// a plain argument names the firmware file.

#include <optional>
#include <string>
#include <string_view>

#include "app/port_selection.h"

namespace quillon {

struct CommandLineInfo {
    bool connectAtStart = false;
    std::string commandLineFile;
    bool commandLineFileGiven = false;
    // The port a "COM" flag named; the last one counts.
    std::optional<PortSelection> port;
};

// One argument. A flag arrives without its leading '-' or '/'. A "COM" flag with a number or a
// path names the port; a text that is neither keeps the port as it was.
void ParseParam(std::string_view param, bool isFlag, CommandLineInfo& info);

// Splits a raw argument into ParseParam's form: "-x" is a flag, and so is "/COM..." followed by
// a number or ':'; any other argument (a "/..." path included) names the file.
void ParseArgument(std::string_view argument, CommandLineInfo& info);

}  // namespace quillon
