#pragma once
// COM numbers for Linux serial devices, kept persistently the way Windows keeps them: group
// "ComPorts" of the settings store maps a number ("3") to a device path. A device with a
// /dev/serial/by-id link is stored by that link, so an adapter keeps its number in any socket.
// Without an entry, COM n is <dev>/ttyS<n-1>.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/settings_store.h"

namespace quillon {

class ComPortTable {
  public:
    static constexpr std::string_view kGroup = "ComPorts";
    // COM numbers run from 1 to this.
    static constexpr int kHighestNumber = 998;

    explicit ComPortTable(SettingsStore& store, std::filesystem::path devRoot = "/dev");

    // The path that opens COM `number`.
    std::string PathFor(int number) const;
    // The number whose entry is exactly `path`.
    std::optional<int> NumberOf(std::string_view path) const;
    // The number of `path`: its entry; else `preferred` when no entry holds it; else the lowest
    // number that has no entry and is not `reserved`. New numbers are stored (a preferred number
    // whose default path already is `path` needs no entry). 0 when every number is taken.
    int Assign(const std::string& path, int preferred = 0, const std::set<int>& reserved = {});
    std::map<int, std::string> Entries() const;

  private:
    std::string DefaultPath(int number) const;

    SettingsStore& store_;
    std::filesystem::path devRoot_;
};

}  // namespace quillon
