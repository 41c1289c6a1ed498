#include "app/comm_settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/parse_number.h"

namespace quillon {
namespace {

// How the port is stored: a COM number as its number and any USB receiver as 999, as settings
// have always held them (so older files and older versions keep reading them); a device by its
// path.
constexpr int kStoredUsbPort = 999;

std::optional<int> ReadInt(const SettingsStore& store, const char* key, int lowest, int highest) {
    const std::optional<std::string> text = store.Get(kCommSettingsGroup, key);
    if (!text) return std::nullopt;
    return ParseNumber<int>(*text, lowest, highest);
}

// Settings keys cannot hold '/' (a group separator); device paths do.
std::string LoaderFormKey(std::string_view port) {
    std::string key;
    for (const char c : port) {
        if (c == '%') {
            key += "%25";
        } else if (c == '/') {
            key += "%2F";
        } else if (c == '\\') {
            key += "%5C";
        } else {
            key += c;
        }
    }
    return key;
}

}  // namespace

std::optional<bool> LoadLoaderFormB(const SettingsStore& store, std::string_view port) {
    if (port.empty()) return std::nullopt;
    const std::optional<std::string> text = store.Get(kLoaderFormsGroup, LoaderFormKey(port));
    if (text == "A") return false;
    if (text == "B") return true;
    return std::nullopt;
}

void SaveLoaderForm(SettingsStore& store, std::string_view port, bool formB) {
    if (port.empty()) return;
    const std::string key = LoaderFormKey(port);
    store.Set(kLoaderFormsGroup, key, formB ? "B" : "A");
    // Each form's running number; keys without one (older files) count as the oldest.
    std::vector<std::pair<uint64_t, std::string>> used;
    uint64_t newest = 0;
    for (const std::string& k : store.Keys(kLoaderFormsGroup)) {
        const std::optional<std::string> text = store.Get(kLoaderFormsUsedGroup, k);
        const uint64_t n = text ? ParseNumber<uint64_t>(*text, 0, UINT64_MAX / 2).value_or(0) : 0;
        newest = std::max(newest, n);
        if (k != key) used.emplace_back(n, k);
    }
    store.Set(kLoaderFormsUsedGroup, key, std::to_string(newest + 1));
    if (used.size() + 1 > kMaxLoaderForms) {
        std::sort(used.begin(), used.end());
        const size_t drop = used.size() + 1 - kMaxLoaderForms;
        for (size_t i = 0; i < drop; ++i) {
            store.Remove(kLoaderFormsGroup, used[i].second);
            store.Remove(kLoaderFormsUsedGroup, used[i].second);
        }
    }
    // Numbers left by forms that are gone.
    for (const std::string& k : store.Keys(kLoaderFormsUsedGroup))
        if (!store.Get(kLoaderFormsGroup, k)) store.Remove(kLoaderFormsUsedGroup, k);
}

std::string LoadLastFolder(const SettingsStore& store) {
    return store.Get(kFilesGroup, kLastFolderKey).value_or(std::string());
}

void SaveLastFolder(SettingsStore& store, std::string_view folder) {
    if (!folder.empty()) store.Set(kFilesGroup, kLastFolderKey, std::string(folder));
}

CommSettings LoadCommSettings(const SettingsStore& store) {
    CommSettings s;
    if (const auto number = ReadInt(store, kPortKey, 1, kStoredUsbPort)) {
        s.port = *number == kStoredUsbPort ? PortSelection::UsbReceiver()
                                           : PortSelection::ComPort(*number);
        s.portStored = true;
    } else if (const auto text = store.Get(kCommSettingsGroup, kPortKey)) {
        // Written as an absolute path; a relative one would name another device from every
        // folder the program starts in.
        const auto port = ParsePortSelection(*text);
        if (port && port->kind == PortSelection::Kind::Device && text->starts_with('/')) {
            s.port = *port;
            s.portStored = true;
        }
    }
    s.baud = ReadInt(store, kBaudKey, CommSettings::kLowestBaud, CommSettings::kHighestBaud)
                 .value_or(CommSettings::kDefaultBaud);
    return s;
}

void SaveCommSettings(SettingsStore& store, const CommSettings& settings) {
    const PortSelection& port = settings.port;
    switch (port.kind) {
        case PortSelection::Kind::Com:
            store.Set(kCommSettingsGroup, kPortKey, std::to_string(port.com));
            break;
        case PortSelection::Kind::Usb:
            store.Set(kCommSettingsGroup, kPortKey, std::to_string(kStoredUsbPort));
            break;
        case PortSelection::Kind::Device:
            store.Set(kCommSettingsGroup, kPortKey, port.device);
            break;
        case PortSelection::Kind::Simulator:
            break;  // started for one run: nothing to come back to
    }
    store.Set(kCommSettingsGroup, kBaudKey, std::to_string(settings.baud));
}

}  // namespace quillon
