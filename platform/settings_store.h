#pragma once
// Per-user key-value settings, grouped like an INI file ("CommSettings", "ComPorts").
// The desktop program stores them with QSettings; tests use an in-memory double.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;

    // The value stored under group/key, or nothing when the key is absent.
    virtual std::optional<std::string> Get(std::string_view group, std::string_view key) const = 0;
    // Stores (or replaces) the value; it is readable at once and survives a restart.
    virtual void Set(std::string_view group, std::string_view key, std::string_view value) = 0;
    // Removes the key, if present.
    virtual void Remove(std::string_view group, std::string_view key) = 0;
    // Every key present in the group, in no particular order.
    virtual std::vector<std::string> Keys(std::string_view group) const = 0;
};

}  // namespace quillon
