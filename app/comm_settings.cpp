#include "app/comm_settings.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/parse_number.h"
#include "ports/port_list.h"

namespace quillon {
namespace {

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
    store.Set(kLoaderFormsGroup, LoaderFormKey(port), formB ? "B" : "A");
}

CommSettings LoadCommSettings(const SettingsStore& store) {
    CommSettings s;
    s.port = ReadInt(store, kPortKey, 1, kUsbPortNumber).value_or(CommSettings::kDefaultPort);
    s.baud = ReadInt(store, kBaudKey, CommSettings::kLowestBaud, CommSettings::kHighestBaud)
                 .value_or(CommSettings::kDefaultBaud);
    return s;
}

void SaveCommSettings(SettingsStore& store, const CommSettings& settings) {
    store.Set(kCommSettingsGroup, kPortKey, std::to_string(settings.port));
    store.Set(kCommSettingsGroup, kBaudKey, std::to_string(settings.baud));
}

}  // namespace quillon
