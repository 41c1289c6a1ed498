#pragma once
// The list of ports a receiver can be reached through: the serial devices present (with their
// COM numbers) followed by the USB receivers ("USB_0", "USB_1", ...). UI thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_store.h"
#include "ports/com_port_table.h"
#include "ports/receive_latency.h"
#include "ports/usb_libusb.h"
#include "ports/usb_pipe_folder.h"

namespace quillon {

// What a serial device is, beyond its name: for telling apart adapters that look alike.
struct PortIdentity {
    std::string node;       // the tty's device node ("/dev/ttyUSB0"); empty when not known
    std::string byId;       // its /dev/serial/by-id link; empty when it has none
    std::string vendorId;   // USB vendor id, four lower-case hex digits; empty when not on USB
    std::string productId;  // USB product id, the same way
    std::string serial;     // the USB device's serial number; empty when it reports none
    std::string driver;     // the kernel driver of the tty's device ("ftdi_sio", "cdc_acm")
    friend bool operator==(const PortIdentity&, const PortIdentity&) = default;
};

struct PortEntry {
    std::string devicePath;    // opens the device
    std::string portName;      // "COM3"; empty for USB receivers
    std::string friendlyName;  // shown to the user; ends in "(COMn)", or "USB_<i>"
    bool usb = false;          // the port sits on USB
    std::string description;   // device description; "USB" for USB receivers
    PortIdentity identity;     // serial devices the system lists; empty for the others
    friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// The number written after the first "COM" in text ("%d": blanks and a sign allowed): 0 when no
// number follows, nothing when there is no "COM".
std::optional<int> ComNumberIn(std::string_view text);

// Fills in what an entry lacks: the friendly name from the port name, the description from the
// friendly name (without a trailing " (...)"), the port name from the number after "COM" in the
// friendly name. An entry that gets no port name is removed.
void CompletePortEntries(std::vector<PortEntry>& list);

// Settings naming the vendor:product pairs of receivers reached through libusb, as a list
// for ParseUsbIdList; they add to PortEnumerationConfig::libusbIds.
inline constexpr std::string_view kUsbIdsGroup = "UsbReceivers";
inline constexpr std::string_view kUsbIdsKey = "Ids";

// Where the devices are found; tests point these at a fake tree.
struct PortEnumerationConfig {
    std::filesystem::path sysRoot = DefaultSysRoot();  // holds class/tty
    std::filesystem::path devRoot = "/dev";
    std::filesystem::path serialByIdRoot = "/dev/serial/by-id";
    std::filesystem::path usbClassFolder = DefaultUsbClassFolder();
    // vendor:product pairs of receivers reached through libusb
    std::vector<UsbId> libusbIds = BuiltInUsbIds();
};

class PortEnumerator {
  public:
    explicit PortEnumerator(SettingsStore& store, PortEnumerationConfig config = {});

    // Replaces `list` with the serial devices present, each with its COM number (given now if
    // it had none), plus the devices of the COM table that exist but are not seen (a
    // simulator's pty link), in COM-number order. Returns "" or, when the devices cannot be
    // listed, a message for a person; entries found before the failure stay.
    std::string EnumerateSerialPorts(std::vector<PortEntry>& list);
    // The USB receivers: pipe folders, then libusb devices of the configured and stored ids.
    // Pipe folders left out as not this user's own are kept for IgnoredUsbFolders().
    std::vector<UsbReceiverInfo> EnumerateUsbReceivers();
    // The vendor:product pairs looked for through libusb: the configured ones, then those the
    // settings add (each once).
    std::vector<UsbId> LibusbIds() const;

    // The serial ports, then the USB receivers named "USB_0", "USB_1", ... in the order found.
    // A failed enumeration leaves its message in LastErrorText() and goes on with what it has.
    std::vector<PortEntry> ListPorts();

    // The COM number of a device given by path ("-COM:/dev/ttyUSB0"), given and stored now if
    // it has none. A device with a /dev/serial/by-id link is stored by that link. 0 when no
    // number is left.
    int AssignComNumber(const std::string& path);
    // The COM number the device at `path` has, without giving it one.
    std::optional<int> ComNumberOf(const std::string& path) const;
    // The path that opens COM n; the serial transport's port resolver.
    std::string PathForComNumber(int number) const { return table_.PathFor(number); }
    // The tty's own node when `path` is a link to a tty the system lists (a by-id link gives
    // /dev/ttyUSB0), else `path`. The kernel's name is the one that tools and the kernel's own
    // messages use for the device (a busy port, a driver's complaint), and the one a device is
    // opened by where links are not followed.
    std::string NodeOf(const std::string& path) const;

    const std::string& LastErrorText() const { return lastError_; }
    // The pipe folders the last enumeration of USB receivers left out, and why.
    const std::vector<IgnoredUsbFolder>& IgnoredUsbFolders() const { return ignoredUsb_; }
    ComPortTable& Table() { return table_; }
    const PortEnumerationConfig& Config() const { return config_; }

  private:
    struct FoundTty;
    struct TableLookup;
    std::vector<FoundTty> ScanTtys(std::string& error) const;
    TableLookup LookUp(const std::string& path) const;

    PortEnumerationConfig config_;
    SettingsStore& store_;
    ComPortTable table_;
    std::string lastError_;
    std::vector<IgnoredUsbFolder> ignoredUsb_;
};

}  // namespace quillon
