#include "ports/open_error.h"

#include <cerrno>
#include <cstring>

namespace quillon {

std::string DescribeOpenError(std::string_view what, int error) {
    std::string text(what);
    switch (error) {
        case EACCES:
        case EPERM:
            return "Permission denied on " + text +
                   ": add your user to the dialout group (then log in again), or ask the "
                   "administrator for access.";
        case EBUSY:
        case EWOULDBLOCK:
            return text + " is busy: another program holds it. Close that program and try again.";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "No such device: " + text +
                   ". Check that it is plugged in and that the port number is right.";
        default:
            return "Could not open " + text + ": " + std::strerror(error) + ".";
    }
}

}  // namespace quillon
