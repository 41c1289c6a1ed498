#pragma once
// The port a receiver is reached through, as a person names it: on quillon-cli's command line,
// after the desktop program's "-COM" flag, in the Open Receiver dialog and in the stored
// settings. One value and one reading for all of them.

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct PortSelection {
    enum class Kind {
        Com,        // a COM number: a serial device from the COM table
        Device,     // a serial device by its path
        Usb,        // a USB receiver
        Simulator,  // a simulated receiver started for the run
    };
    // COM numbers run from 1 to this.
    static constexpr int kHighestCom = 998;

    Kind kind = Kind::Com;
    int com = 1;          // Com: 1..kHighestCom
    std::string device;   // Device: the path
    std::string usbName;  // Usb: the receiver's list name ("USB_2"); empty: the last one listed

    static PortSelection ComPort(int number);
    static PortSelection DevicePath(std::string path);
    static PortSelection UsbReceiver(std::string listName = {});
    static PortSelection Simulated();

    bool IsUsb() const { return kind == Kind::Usb; }
    // The port's own name, which ParsePortSelection reads back: "COM5", the path, "usb",
    // "usb:USB_2", "sim". Settings keep things per port under it.
    std::string Name() const;

    friend bool operator==(const PortSelection&, const PortSelection&) = default;
};

// "COM5", "com5", "5": COM 5. "/dev/ttyUSB0" and "COM:/dev/ttyUSB0": that device; "./rx" and
// "../rx": that device from the current folder, as an absolute path. "usb", "usb:N"
// and "usb:USB_N" (the receiver listed as USB_N), "sim" (any case). Nothing for anything else, a
// COM number outside 1..998 included.
std::optional<PortSelection> ParsePortSelection(std::string_view text);

}  // namespace quillon
