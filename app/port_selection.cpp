/*
 * Builds PortSelection values and turns them to and from text: the factories set the kind and its
 * one field, Name writes a selection out, and ParsePortSelection reads a person's text back. The
 * parser tries its forms in a fixed order, so an exact "sim" or "usb" is taken before any prefix,
 * and "COM:" is stripped before both the path test and the number test.
 */
#include "app/port_selection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/parse_number.h"

namespace quillon {
namespace {

// The size test comes first so std::equal never reads past the end of text; the cast to unsigned
// char keeps bytes above 127 a valid argument for std::tolower.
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

constexpr std::string_view kUsbListPrefix = "USB_";

}  // namespace

// Kind is Com by default; the number is stored as given, and only ParsePortSelection holds it to
// 1..kHighestCom.
PortSelection PortSelection::ComPort(int number) {
    PortSelection port;
    port.com = number;
    return port;
}

PortSelection PortSelection::DevicePath(std::string path) {
    PortSelection port;
    port.kind = Kind::Device;
    port.device = std::move(path);
    return port;
}

PortSelection PortSelection::UsbReceiver(std::string listName) {
    PortSelection port;
    port.kind = Kind::Usb;
    port.usbName = std::move(listName);
    return port;
}

PortSelection PortSelection::Simulated() {
    PortSelection port;
    port.kind = Kind::Simulator;
    return port;
}

std::string PortSelection::Name() const {
    switch (kind) {
        case Kind::Com:
            return "COM" + std::to_string(com);
        case Kind::Device:
            return device;
        case Kind::Usb:
            return usbName.empty() ? std::string("usb") : "usb:" + usbName;
        case Kind::Simulator:
            return "sim";
    }
    return {};
}

std::optional<PortSelection> ParsePortSelection(std::string_view text) {
    if (EqualsNoCase(text, "sim")) return PortSelection::Simulated();
    if (EqualsNoCase(text, "usb")) return PortSelection::UsbReceiver();
    if (StartsWithNoCase(text, "usb:")) {
        std::string_view number = text.substr(4);
        // "usb:3", "usb:USB_3" and "usb:usb_3" all end as the list name "USB_3"; numbers from 0 to
        // 9999 are accepted.
        if (StartsWithNoCase(number, kUsbListPrefix)) number.remove_prefix(kUsbListPrefix.size());
        if (!ParseNumber<int>(number, 0, 9999)) return std::nullopt;
        return PortSelection::UsbReceiver(std::string(kUsbListPrefix) + std::string(number));
    }
    // So "COM:5" reads as COM 5, just as "COM:/dev/ttyUSB0" reads as that device.
    if (StartsWithNoCase(text, "COM:")) text.remove_prefix(4);
    if (!text.empty() && text.front() == '/') return PortSelection::DevicePath(std::string(text));
    // Relative to the current folder, where it was written: kept as the path it is from
    // anywhere, since a name the settings keep is read again from another folder.
    if (text.starts_with("./") || text.starts_with("../")) {
        std::error_code ec;
        // The error_code form does not throw; "./rx" from /home/u becomes /home/u/rx.
        const std::filesystem::path path = std::filesystem::absolute(text, ec);
        if (ec) return std::nullopt;
        return PortSelection::DevicePath(path.lexically_normal().string());
    }
    if (StartsWithNoCase(text, "COM")) text.remove_prefix(3);
    const auto number = ParseNumber<int>(text, 1, PortSelection::kHighestCom);
    if (!number) return std::nullopt;
    return PortSelection::ComPort(*number);
}

}  // namespace quillon
