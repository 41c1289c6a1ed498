#pragma once
// The ports a receiver can be reached through, as the programs show them: each with the
// selection that names it. What quillon-cli's "ports" and "--port auto" and the desktop
// program's Open Receiver list.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/port_selection.h"
#include "ports/port_list.h"
#include "ports/usb_pipe_folder.h"

namespace quillon {

struct ListedPort {
    PortSelection port;       // selects it: its COM number, or a USB receiver's list name
    std::string device;       // the path that opens it
    std::string name;         // shown to a person: ends in "(COMn)", or "USB_<i>"
    std::string description;  // what the device is; "USB" for USB receivers
    bool onUsb = false;       // a USB-serial adapter or a USB receiver
    PortIdentity identity;    // by-id link, USB ids, serial number, driver, where known
    // Short enough for a column and for --port: "COM3", or a receiver's "USB_0".
    std::string ShortName() const { return port.IsUsb() ? port.usbName : port.Name(); }
};

struct PortListing {
    std::vector<ListedPort> ports;
    int selected = -1;  // the entry of the selected port; -1: none
    std::string error;  // why the ports could not all be listed; empty when they were
    // Pipe folders left out as not this user's own, and why.
    std::vector<IgnoredUsbFolder> ignoredUsbFolders;
};

struct OnlyPort {
    std::optional<size_t> index;  // the entry to use
    std::string problem;          // why there is none: nothing found, or which ones to choose from
    bool several = false;         // more than one would do: the person must name one
};

// A port on USB (a USB-serial adapter or a USB receiver) when it is the only one, since that is
// what gets plugged in for programming; else the only port of any kind.
OnlyPort ChooseOnlyPort(const std::vector<ListedPort>& ports);

// Whether this user may open the port's device for reading and writing (the dialout group, a
// udev rule). A receiver reached through libusb ("usb:1-1") is opened through its usbfs node.
bool MayOpenPort(const std::string& device);

// Prefix of a --port text that names a USB serial number and nothing else (for numbers that
// would read as COM numbers: "serial:0001").
inline constexpr std::string_view kSerialPrefix = "serial:";

struct NamedPort {
    std::optional<PortSelection> port;  // the port named
    std::string problem;                // why none: named by nothing, or by several
    bool several = false;               // a serial number that several ports carry
};

// A port named by what it is rather than by one of ParsePortSelection's forms: the name of its
// link in `byIdRoot` ("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), or the serial number of
// its USB device ("A50285BI", "serial:0001"). A listed port is selected by its COM number, so
// that it is remembered as one; a by-id link the list does not hold, by its path.
NamedPort FindPortByName(std::string_view text, const std::vector<ListedPort>& ports,
                         const std::filesystem::path& byIdRoot);

struct LocalUdevRule {
    std::string text;  // the rule, for /etc/udev/rules.d/60-quillon-local.rules
    size_t pairs = 0;  // the vendor:product pairs it matches
};

// The udev rule for the USB receivers this user reaches through libusb: the pairs built in and
// those of the settings, which `settingsFile` names (empty: no settings are read). The same
// text as the package's rule.
LocalUdevRule UdevRuleForUser(const PortEnumerator& ports, const std::string& settingsFile);

}  // namespace quillon
