#pragma once
// The command line: "-COM<n>", "/com:<n>", "-COM:/dev/path" select a port and connect at start;
// a plain argument names the firmware file.

#include <string>
#include <string_view>

namespace quillon {

struct CommandLineInfo {
    bool connectAtStart = false;
    std::string commandLineFile;
    bool commandLineFileGiven = false;
    // Set by "-COM:<path>": the device to give a COM number to and select.
    std::string devicePath;
};

// One argument. A flag arrives without its leading '-' or '/'. `selectedPort` is changed by a
// "COM" flag with a number; a text that is neither a number nor a path keeps the port as it was.
void ParseParam(std::string_view param, bool isFlag, CommandLineInfo& info, int& selectedPort);

// Splits a raw argument into ParseParam's form: "-x" is a flag, and so is "/COM..." followed by
// a number or ':'; any other argument (a "/..." path included) names the file.
void ParseArgument(std::string_view argument, CommandLineInfo& info, int& selectedPort);

}  // namespace quillon
