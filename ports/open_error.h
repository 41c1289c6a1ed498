#pragma once
// Texts a person reads when a port cannot be opened: the device, the cause, the way out.

#include <string>
#include <string_view>

namespace quillon {

// `what` names the port as the user knows it ("COM3 (/dev/ttyUSB0)", "USB receiver at ..."),
// `error` is the errno of the failed call.
std::string DescribeOpenError(std::string_view what, int error);

// The same for a USB receiver: a pipe folder (`deviceNode` false) or a libusb device node.
std::string DescribeUsbOpenError(std::string_view what, int error, bool deviceNode);

}  // namespace quillon
