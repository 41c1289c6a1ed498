#pragma once
// Test double: a settings store kept in memory. A second object built on the same Storage
// sees what the first one wrote, which is how tests model a restart.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/settings_store.h"

namespace quillon::testing {

class MemorySettingsStore final : public SettingsStore {
  public:
    using Storage = std::map<std::pair<std::string, std::string>, std::string>;

    MemorySettingsStore() : storage_(std::make_shared<Storage>()) {}
    explicit MemorySettingsStore(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

    std::optional<std::string> Get(std::string_view group, std::string_view key) const override {
        auto it = storage_->find({std::string(group), std::string(key)});
        if (it == storage_->end()) return std::nullopt;
        return it->second;
    }
    void Set(std::string_view group, std::string_view key, std::string_view value) override {
        (*storage_)[{std::string(group), std::string(key)}] = std::string(value);
    }
    void Remove(std::string_view group, std::string_view key) override {
        storage_->erase({std::string(group), std::string(key)});
    }
    std::vector<std::string> Keys(std::string_view group) const override {
        std::vector<std::string> keys;
        for (const auto& [groupAndKey, value] : *storage_)
            if (groupAndKey.first == group) keys.push_back(groupAndKey.second);
        return keys;
    }

    // The shared contents, for building the "restarted" store.
    std::shared_ptr<Storage> Shared() const { return storage_; }

  private:
    std::shared_ptr<Storage> storage_;
};

}  // namespace quillon::testing
