/*
 * Turns the errno of a failed port open into a message for a person that names the port, the cause
 * and a way out. DescribeUsbOpenError gives its own advice for permission and not-found errors,
 * and that advice depends on whether a libusb device node or a pipe folder failed. It hands every
 * other errno to DescribeOpenError.
 */
#include "ports/open_error.h"

#include <cerrno>
#include <cstring>

namespace quillon {

std::string DescribeOpenError(std::string_view what, int error) {
    std::string text(what);
    switch (error) {
        // EACCES and EPERM share one message, and so does each group of cases below.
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
            // Any other errno falls back to the C library's text for it. For example, EIO gives
            // "Could not open X: Input/output error.".
            return "Could not open " + text + ": " + std::strerror(error) + ".";
    }
}

std::string DescribeUsbOpenError(std::string_view what, int error, bool deviceNode) {
    std::string text(what);
    switch (error) {
        case EACCES:
        case EPERM:
            // With a device node the fix is a udev rule; with a pipe folder it is the folder's
            // owner or its permissions.
            return deviceNode ? "Permission denied on " + text +
                                    ": the USB device node needs a udev rule that gives your user "
                                    "access to the receiver's vendor:product."
                              : "Permission denied on " + text +
                                    ": its pipes belong to another user. Run as that user, or "
                                    "change the folder's permissions.";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "Not found: " + text +
                   ". Check the cable, and see quillon-cli ports for the receivers present.";
        // Busy and every other error read the same as for a serial port.
        default:
            return DescribeOpenError(what, error);
    }
}

}  // namespace quillon
