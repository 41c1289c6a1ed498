#pragma once
// A port as a person writes it, on quillon-cli's command line or after the desktop program's
// "-COM" flag: one reading for both.

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct PortText {
    enum class Kind {
        Com,        // a COM number
        Device,     // a device path
        Usb,        // the USB receiver used last
        UsbNamed,   // the USB receiver with this number (its list name is "USB_" + it)
        Simulator,  // a simulated receiver started for the run
    };
    Kind kind = Kind::Com;
    int com = 0;          // Com: 1..999
    std::string device;   // Device: the path
    std::string usbName;  // UsbNamed: the name in the port list ("USB_2")
};

// "COM5", "com5", "5": COM 5. "/dev/ttyUSB0" and "COM:/dev/ttyUSB0": that device. "usb", "usb:N",
// "sim" (any case). Nothing for anything else, a COM number outside 1..998 included.
std::optional<PortText> ParsePortText(std::string_view text);

}  // namespace quillon
