#pragma once
// USB receivers reached through libusb: devices whose vendor:product pair the settings list.
// Pipe 0 is the first interface's bulk IN endpoint, pipe 1 its bulk OUT endpoint. A device
// path is "usb:<bus>-<port>[.<port>...]", the socket the receiver sits in.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports/usb_pipes.h"

namespace quillon {

inline constexpr std::string_view kLibusbPathPrefix = "usb:";

struct UsbId {
    uint16_t vendor = 0;
    uint16_t product = 0;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

// Parses "vvvv:pppp" (hexadecimal); false when the text is not such a pair.
bool ParseUsbId(std::string_view text, UsbId& id);
// Parses pairs separated by commas or blanks ("0403:6001, 1234:abcd"), skipping what is not one.
std::vector<UsbId> ParseUsbIdList(std::string_view text);

// The pairs this build looks for without any settings (CMake option QUILLON_USB_IDS, from which
// the udev rule and the AppStream metadata are written too); none unless the build names some.
std::vector<UsbId> BuiltInUsbIds();

// The attached devices with one of the ids and a bulk IN/OUT interface. libusb failing to start
// (no USB in a container, no permission) means none.
std::vector<UsbReceiverInfo> EnumerateLibusbReceivers(const std::vector<UsbId>& ids);

std::unique_ptr<UsbPipes> OpenLibusbReceiver(const std::string& devicePath, LinkError& error);

// The usbfs node ("/dev/bus/usb/001/002") that opens the device at a "usb:" path, for an access
// check; "" when no such device is attached (or libusb does not start).
std::string LibusbDeviceNode(const std::string& devicePath);

}  // namespace quillon
