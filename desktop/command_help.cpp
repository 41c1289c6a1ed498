/*
 * Scans the arguments in order and answers the first version or help flag found, so ["FILE", "-v",
 * "-h"] prints the version. Every other argument is ignored here, so an unknown option still
 * starts the desktop.
 */
#include "desktop/command_help.h"

#include "platform/version.h"

namespace quillon {

std::optional<std::string> CommandLineAnswer(const std::vector<std::string>& arguments) {
    for (const std::string& a : arguments) {
        // Only exact matches count: "--Version" or "-vh" fall through to the next argument.
        if (a == "--version" || a == "-v")
            return "quillon " + std::string(kVersion) + "\n";
        if (a == "--help" || a == "-h") {
            return "Usage: quillon [-COMn | -COM:DEVICE] [--sim] [FILE]\n"
                   "Reprograms a receiver's flash over a serial line or USB, with a window.\n"
                   "\n"
                   "  -COMn         connect at start to COM n (as the port list numbers it)\n"
                   "  -COM:DEVICE   connect at start to the serial device at DEVICE\n"
                   "                (for example -COM:/dev/ttyUSB0)\n"
                   "  --sim         start a simulated receiver and connect to it\n"
                   "  FILE          the firmware file to open in the programming view\n"
                   "  -h, --help    print this text and exit\n"
                   "  -v, --version print the version and exit\n"
                   "\n"
                   "Without a display, or to program from a script, use quillon-cli.\n";
        }
    }
    // No flag matched, including an empty list: the caller goes on to start the window.
    return std::nullopt;
}

}  // namespace quillon
