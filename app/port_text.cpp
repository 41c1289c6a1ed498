/*
 * Reads a person's port text into a PortText by the same steps as ParsePortSelection, but with no
 * relative paths, no "usb:USB_N" form, "usb:N" counted from 1 rather than 0, and the COM ceiling
 * taken from kUsbPortNumber.
 */
#include "app/port_text.h"

#include <algorithm>
#include <cctype>

#include "platform/parse_number.h"
#include "ports/port_list.h"

namespace quillon {
namespace {

// The same case-blind comparison as ParsePortSelection's, with the cast to unsigned char that
// std::tolower needs.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool EqualsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && StartsWithNoCase(text, word);
}

}  // namespace

std::optional<PortText> ParsePortText(std::string_view text) {
    PortText port;
    if (EqualsNoCase(text, "sim")) {
        port.kind = PortText::Kind::Simulator;
        return port;
    }
    if (EqualsNoCase(text, "usb")) {
        port.kind = PortText::Kind::Usb;
        return port;
    }
    if (StartsWithNoCase(text, "usb:")) {
        const std::string_view number = text.substr(4);
        // The digits are kept as written for the list name: "usb:2" gives "USB_2", while "usb:0"
        // is refused.
        if (!ParseNumber<int>(number, 1, 9999)) return std::nullopt;
        port.kind = PortText::Kind::UsbNamed;
        port.usbName = "USB_" + std::string(number);
        return port;
    }
    if (StartsWithNoCase(text, "COM:")) text.remove_prefix(4);
    // A path is kept exactly as written; "./rx" falls through to the number test below and is
    // refused.
    if (!text.empty() && text.front() == '/') {
        port.kind = PortText::Kind::Device;
        port.device = std::string(text);
        return port;
    }
    if (StartsWithNoCase(text, "COM")) text.remove_prefix(3);
    // 999 stands for USB in the stored settings, never for a serial port.
    const auto number = ParseNumber<int>(text, 1, kUsbPortNumber - 1);
    if (!number) return std::nullopt;
    port.com = *number;
    return port;
}

}  // namespace quillon
