/*
 * Builds the port list from sysfs and the COM table. ScanTtys walks class/tty and skips entries
 * with no device or with UART type 0. For each remaining tty it finds the driver, the USB device
 * above it, a description and any /dev/serial/by-id link. EnumerateSerialPorts numbers each tty
 * through the COM table, with the numbers that ttySn would claim (n+1) passed as reserved, then
 * adds table entries that exist but were not scanned and sorts everything by COM number. ListPorts
 * appends the USB receivers. LookUp rescans sysfs so that AssignComNumber and ComNumberOf store
 * and number a path the same way the list does.
 */
#include "ports/port_list.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <utility>

#include "ports/tty_name.h"

namespace quillon {
namespace fs = std::filesystem;

namespace {

// Parent folders searched above a tty's device for the USB device it belongs to.
constexpr int kUsbSearchDepth = 12;

// A decimal number the way "%d" reads it: leading blanks, an optional sign, digits.
std::optional<int> ParseDecimal(std::string_view text) {
    // Only '+' is skipped by hand, because from_chars accepts '-' but not '+'. So " +7" gives 7, "
    // -3" gives -3, and "x" or an empty text gives nothing. Text after the digits is ignored.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing, unreadable or empty file gives "". Only the first line is kept, with its trailing
    // whitespace (sysfs's newline) removed.
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// The Open Receiver dialog and the port list read the number after the first "COM" of a
// friendly name, so none may come before the one we put at its end.
std::string WithoutCom(std::string text) {
    // Each search restarts at the replaced spot, where "Com" no longer matches. For example, "COM1
    // adapter" becomes "Com1 adapter", so a "(COM5)" appended later is the first "COM".
    for (size_t at = text.find("COM"); at != std::string::npos; at = text.find("COM", at))
        text.replace(at, 3, "Com");
    return text;
}

std::string ComName(int number) {
    return "COM" + std::to_string(number);
}

// "ttyS10" -> ("ttyS", 10), so that ttyS2 sorts before ttyS10.
std::pair<std::string, long> NaturalKey(const std::string& name) {
    // Walks back over trailing digits. A name without any, or with too many digits for a long,
    // gets -1, so "ttyS" sorts before "ttyS0". For example, "ttyS10" stops at 4 and gives ("ttyS",
    // 10).
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    long number = -1;
    if (digits < name.size())
        std::from_chars(name.data() + digits, name.data() + name.size(), number);
    return {name.substr(0, digits), number};
}

std::optional<int> TtySIndex(const std::string& name) {
    const auto [prefix, number] = NaturalKey(name);
    // Only ttySn names qualify, and n must be below ComPortTable::kHighestNumber so that its
    // preferred COM n+1 is at most that number.
    if (prefix != "ttyS" || number < 0 || number >= ComPortTable::kHighestNumber)
        return std::nullopt;
    return static_cast<int>(number);
}

std::vector<fs::path> SortedEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A missing or unreadable folder gives an empty or partial list instead of an error. Sorting
    // by full path keeps the order of by-id links stable.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// "0403" as sysfs writes it; anything else (a damaged or hand-made tree) is not an id.
std::string HexId(const std::string& text) {
    // "0403" stays "0403", "ABCD" becomes "abcd", and "403" or "zzzz" gives "".
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(),
                                         [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return {};
    std::string id = text;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

}  // namespace

// One tty from class/tty. ttySIndex is set only for ttySn names, usb only when a folder with
// idVendor lies above the device, and byId is empty without a by-id link.
struct PortEnumerator::FoundTty {
    std::string name;
    std::string devnode;
    std::string byId;
    std::optional<int> ttySIndex;
    bool usb = false;
    std::string description;
    PortIdentity identity;
};

// A "COM" with no number after it gives 0 rather than nothing, so "COM" alone differs from text
// without "COM". "COM12x" gives 12.
std::optional<int> ComNumberIn(std::string_view text) {
    const size_t at = text.find("COM");
    if (at == std::string_view::npos) return std::nullopt;
    return ParseDecimal(text.substr(at + 3)).value_or(0);
}

void CompletePortEntries(std::vector<PortEntry>& list) {
    // The index advances by hand because an erased entry shifts the next one into slot i.
    for (size_t i = 0; i < list.size();) {
        PortEntry& e = list[i];
        if (e.friendlyName.empty()) e.friendlyName = e.portName;
        if (e.description.empty()) {
            e.description = e.friendlyName;
            const size_t open = e.description.find(" (");
            const size_t close = e.description.find(')');
            // Trimming needs a " (" that is not at the start and a ')' as the last character, and
            // it cuts at the first " (". For example, "FT232R on /dev/ttyUSB0 (COM3)" becomes
            // "FT232R on /dev/ttyUSB0".
            if (open != std::string::npos && open > 0 && close == e.description.size() - 1)
                e.description.resize(open);
        }
        if (e.portName.empty()) {
            const size_t at = e.friendlyName.find("COM");
            const auto number = at == std::string::npos
                                    ? std::nullopt
                                    : ParseDecimal(std::string_view(e.friendlyName).substr(at + 3));
            // Without a number after "COM" the entry could not be opened by number either.
            if (!number) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            e.portName = ComName(*number);
        }
        ++i;
    }
}

// table_ reads config_.devRoot after config_ has been moved in; this works because config_ is
// declared before table_.
PortEnumerator::PortEnumerator(SettingsStore& store, PortEnumerationConfig config)
    : config_(std::move(config)), store_(store), table_(store, config_.devRoot) {}

std::vector<PortEnumerator::FoundTty> PortEnumerator::ScanTtys(std::string& error) const {
    const fs::path classDir = config_.sysRoot / "class" / "tty";
    std::error_code ec;
    // A separate probe tells an unreadable class folder apart from an empty one, since
    // SortedEntries hides the error.
    fs::directory_iterator probe(classDir, ec);
    if (ec) {
        error = "Could not list the serial ports: " + classDir.string() + " cannot be read (" +
                ec.message() + "). A port can still be chosen by number or with -COM:<path>.";
        return {};
    }

    std::vector<std::string> names;
    for (const auto& entry : SortedEntries(classDir)) names.push_back(entry.filename().string());
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return NaturalKey(a) < NaturalKey(b); });
    const std::vector<fs::path> links = SortedEntries(config_.serialByIdRoot);

    std::vector<FoundTty> found;
    for (const auto& name : names) {
        const fs::path entry = classDir / name;
        // Virtual terminals and ptys have no device behind them.
        if (!fs::exists(entry / "device", ec)) continue;
        // A legacy port slot without a UART reports type 0.
        if (fs::exists(entry / "type", ec) && ReadAttribute(entry / "type") == "0") continue;

        FoundTty tty;
        tty.name = name;
        tty.devnode = (config_.devRoot / name).string();
        tty.ttySIndex = TtySIndex(name);
        // The driver of the tty's device: a USB-serial driver's port, an ACM interface, a UART.
        const fs::path driver = fs::read_symlink(entry / "device" / "driver", ec);
        if (!ec) tty.identity.driver = driver.filename().string();
        // canonical resolves the device link to its real sysfs folder. The loop then climbs its
        // parents, at most kUsbSearchDepth of them and stopping at the root, until one holds
        // idVendor.
        fs::path up = fs::canonical(entry / "device", ec);
        for (int depth = 0; !ec && depth < kUsbSearchDepth && up.has_relative_path();
             ++depth, up = up.parent_path()) {
            if (!fs::exists(up / "idVendor", ec)) continue;
            tty.usb = true;
            tty.identity.vendorId = HexId(ReadAttribute(up / "idVendor"));
            tty.identity.productId = HexId(ReadAttribute(up / "idProduct"));
            tty.identity.serial = ReadAttribute(up / "serial");
            const std::string maker = ReadAttribute(up / "manufacturer");
            const std::string product = ReadAttribute(up / "product");
            // Without a product string, the raw idVendor:idProduct are shown as read. A
            // manufacturer that is empty, or that already starts the product (maker "FTDI",
            // product "FTDI USB Serial"), is left out.
            if (product.empty()) {
                tty.description = "USB Serial Port (" + ReadAttribute(up / "idVendor") + ":" +
                                  ReadAttribute(up / "idProduct") + ")";
            } else if (maker.empty() || product.starts_with(maker)) {
                tty.description = product;
            } else {
                tty.description = maker + " " + product;
            }
            break;
        }
        // A ttySn is shown as "Communications Port" and any other non-USB tty as "Serial Port".
        if (!tty.usb) tty.description = tty.ttySIndex ? "Communications Port" : "Serial Port";
        for (const auto& link : links) {
            // A link matches when its target's file name is the tty name, as with "../../ttyUSB0"
            // for ttyUSB0. A failed read_symlink gives an empty path, which never matches.
            if (fs::read_symlink(link, ec).filename() == name) {
                tty.byId = link.string();
                break;
            }
        }
        tty.identity.node = tty.devnode;
        tty.identity.byId = tty.byId;
        found.push_back(std::move(tty));
    }
    return found;
}

std::string PortEnumerator::EnumerateSerialPorts(std::vector<PortEntry>& list) {
    list.clear();
    std::string error;
    try {
        const std::vector<FoundTty> ttys = ScanTtys(error);
        std::set<int> reserved;
        // ttySn stands for COM n+1, so ttyS0 puts 1 into reserved, and the set goes to every
        // Assign call.
        for (const auto& tty : ttys)
            if (tty.ttySIndex) reserved.insert(*tty.ttySIndex + 1);

        std::vector<std::pair<int, PortEntry>> ports;
        for (const auto& tty : ttys) {
            // The table keys a device by its by-id link when it has one, else by its node.
            const std::string path = tty.byId.empty() ? tty.devnode : tty.byId;
            const int number =
                table_.Assign(path, tty.ttySIndex ? *tty.ttySIndex + 1 : 0, reserved);
            // 0 from Assign means no number was left, and such a tty is not listed.
            if (number == 0) continue;
            ports.push_back(
                {number,
                 {path, ComName(number),
                  WithoutCom(tty.description + " on " + tty.devnode) + " (" + ComName(number) + ")",
                  tty.usb, tty.description, tty.identity}});
        }
        // Devices of the table that exist but are not seen above (a pty link, say).
        for (const auto& [number, path] : table_.Entries()) {
            std::error_code ec;
            // A table entry whose path no longer exists is skipped without a message.
            if (!fs::exists(path, ec)) continue;
            // Named again: clang before 16 cannot capture a structured binding.
            const std::string& known = path;
            // The entry is compared against every listed port through SameTty, so a port already
            // listed under another path is not added twice.
            const bool listed = std::any_of(ports.begin(), ports.end(), [&](const auto& p) {
                return SameTty(p.second.devicePath, known, config_.sysRoot);
            });
            if (listed) continue;
            // A link outside /dev (a simulator's, say) is known by its name; its folder would
            // crowd the name out of a port list.
            const std::string shown =
                path.rfind("/dev/", 0) == 0 ? path : fs::path(path).filename().string();
            ports.push_back({number,
                             {path,
                              ComName(number),
                              WithoutCom(shown) + " (" + ComName(number) + ")",
                              false,
                              "",
                              {}}});
        }
        // stable_sort keeps scan order among equal numbers, so a scanned tty stays ahead of a
        // table entry with the same number.
        std::stable_sort(ports.begin(), ports.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [number, info] : ports) list.push_back(std::move(info));
        // Scanned ttys already have every field, so this fills only the descriptions of table-only
        // entries, taken from the friendly name without " (COMn)".
        CompletePortEntries(list);
    } catch (const std::exception& e) {
        // This message replaces any one that ScanTtys left.
        error = std::string("Could not list the serial ports: ") + e.what() + ".";
    }
    return error;
}

std::vector<UsbId> PortEnumerator::LibusbIds() const {
    std::vector<UsbId> ids;
    const auto add = [&ids](const UsbId& id) {
        // The linear check keeps the first-seen order: configured ids first, then stored ones not
        // already present.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const UsbId& id : config_.libusbIds) add(id);
    if (const auto stored = store_.Get(kUsbIdsGroup, kUsbIdsKey))
        for (const UsbId& id : ParseUsbIdList(*stored)) add(id);
    return ids;
}

std::vector<UsbReceiverInfo> PortEnumerator::EnumerateUsbReceivers() {
    // ignoredUsb_ is replaced on every call, so it always describes the latest enumeration.
    PipeFolderScan scan = EnumeratePipeFolderReceivers(config_.usbClassFolder, ::geteuid());
    ignoredUsb_ = std::move(scan.ignored);
    std::vector<UsbReceiverInfo> receivers = std::move(scan.receivers);
    for (auto& receiver : EnumerateLibusbReceivers(LibusbIds()))
        receivers.push_back(std::move(receiver));
    return receivers;
}

std::vector<PortEntry> PortEnumerator::ListPorts() {
    std::vector<PortEntry> entries;
    lastError_ = EnumerateSerialPorts(entries);
    std::vector<UsbReceiverInfo> receivers;
    try {
        receivers = EnumerateUsbReceivers();
    } catch (const std::exception& e) {
        // A message from the serial listing takes precedence; the USB message shows only when the
        // serial listing reported nothing.
        if (lastError_.empty())
            lastError_ = std::string("Could not list the USB receivers: ") + e.what() + ".";
    }
    // Receivers are named by position, pipe folders first, so plugging or unplugging one can
    // rename the others.
    for (size_t i = 0; i < receivers.size(); ++i)
        entries.push_back(
            {receivers[i].devicePath, "", "USB_" + std::to_string(i), true, "USB", {}});
    return entries;
}

// What the table keeps `path` under (its by-id link when the system lists the device), the
// number such a device would prefer, and its number when it has one.
struct PortEnumerator::TableLookup {
    std::string stored;
    int preferred = 0;
    std::optional<int> number;
    std::set<int> reserved;  // the numbers of the system's own serial ports
};

// Rescans sysfs on every call and drops the scan's error. reserved is built the same way as in
// EnumerateSerialPorts.
PortEnumerator::TableLookup PortEnumerator::LookUp(const std::string& path) const {
    std::string ignored;
    const std::vector<FoundTty> ttys = ScanTtys(ignored);
    TableLookup found;
    for (const auto& tty : ttys)
        if (tty.ttySIndex) found.reserved.insert(*tty.ttySIndex + 1);

    // A path to a device the system lists is numbered as that device.
    found.stored = path;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        for (const auto& tty : ttys) {
            if (!SameTty(tty.devnode, path, config_.sysRoot)) continue;
            found.stored = tty.byId.empty() ? tty.devnode : tty.byId;
            found.preferred = tty.ttySIndex ? *tty.ttySIndex + 1 : 0;
            break;
        }
        for (const auto& [number, entry] : table_.Entries()) {
            // A table path that is the stored form, or that reaches the same tty as `path`, gives
            // the number. So a device stored by its node is still found when given by a link.
            if (entry == found.stored || SameTty(entry, path, config_.sysRoot)) {
                found.number = number;
                break;
            }
        }
    } else if (const auto tty = fs::path(path);
               tty.parent_path() == config_.devRoot && TtySIndex(tty.filename().string())) {
        found.preferred = *TtySIndex(tty.filename().string()) + 1;
    }
    return found;
}

std::string PortEnumerator::NodeOf(const std::string& path) const {
    const std::string name = TtyNameOf(path, config_.sysRoot);
    if (name.empty()) return path;
    const fs::path node = config_.devRoot / name;
    std::error_code ec;
    // symlink_status counts a node that is itself a link as present even when the link dangles.
    // Otherwise `path` is returned unchanged.
    return fs::exists(fs::symlink_status(node, ec)) ? node.string() : path;
}

int PortEnumerator::AssignComNumber(const std::string& path) {
    const TableLookup found = LookUp(path);
    // A stored number wins. Otherwise Assign picks one and stores it under found.stored.
    if (found.number) return *found.number;
    return table_.Assign(found.stored, found.preferred, found.reserved);
}

std::optional<int> PortEnumerator::ComNumberOf(const std::string& path) const {
    const TableLookup found = LookUp(path);
    if (found.number) return found.number;
    // Without an entry, a system port is COM n by its own name.
    if (found.preferred > 0 && table_.PathFor(found.preferred) == found.stored)
        return found.preferred;
    return std::nullopt;
}

}  // namespace quillon
