/*
 * Reads and writes the ComPorts settings group, where each key is a decimal COM number and each
 * value a device path. Entries collects the valid keys. PathFor falls back to the ttyS default,
 * NumberOf and Assign search Entries, and only Assign writes to the store.
 */
#include "ports/com_port_table.h"

#include <charconv>

namespace quillon {
namespace {

std::optional<int> KeyNumber(std::string_view key) {
    int n = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    // The whole key must be digits within range: "3" gives 3, while "3a", "0" and "999" give
    // nothing.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (n < 1 || n > ComPortTable::kHighestNumber) return std::nullopt;
    return n;
}

}  // namespace

ComPortTable::ComPortTable(SettingsStore& store, std::filesystem::path devRoot)
    : store_(store), devRoot_(std::move(devRoot)) {}

std::string ComPortTable::DefaultPath(int number) const {
    // COM 1 maps to ttyS0, so number 3 under /dev gives /dev/ttyS2.
    return (devRoot_ / ("ttyS" + std::to_string(number - 1))).string();
}

std::string ComPortTable::PathFor(int number) const {
    // An empty stored value counts as no entry and falls back to the default path.
    if (auto path = store_.Get(kGroup, std::to_string(number)); path && !path->empty())
        return *path;
    return DefaultPath(number);
}

std::map<int, std::string> ComPortTable::Entries() const {
    std::map<int, std::string> entries;
    for (const auto& key : store_.Keys(kGroup)) {
        const auto number = KeyNumber(key);
        if (!number) continue;
        // Keys that are not valid numbers, and empty paths, are left out of the map.
        if (auto path = store_.Get(kGroup, key); path && !path->empty()) entries[*number] = *path;
    }
    return entries;
}

std::optional<int> ComPortTable::NumberOf(std::string_view path) const {
    for (const auto& [number, entry] : Entries())
        if (entry == path) return number;
    return std::nullopt;
}

int ComPortTable::Assign(const std::string& path, int preferred, const std::set<int>& reserved) {
    const auto entries = Entries();
    for (const auto& [number, entry] : entries)
        if (entry == path) return number;

    int number = 0;
    // A free preferred number is taken even when it is in reserved; reserved only limits the
    // search for the lowest free number.
    if (preferred >= 1 && preferred <= kHighestNumber && !entries.contains(preferred)) {
        if (DefaultPath(preferred) == path) return preferred;
        number = preferred;
    }
    // With entries 1 and 2 and reserved {3}, the search gives 4.
    for (int n = 1; number == 0 && n <= kHighestNumber; ++n)
        if (!entries.contains(n) && !reserved.contains(n)) number = n;
    // Nothing is written when every number is taken or reserved, and 0 is returned.
    if (number != 0) store_.Set(kGroup, std::to_string(number), path);
    return number;
}

}  // namespace quillon
