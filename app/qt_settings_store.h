#pragma once
// The settings store on QSettings: organisation "Local AppWizard-Generated Applications",
// application "Quillon" (~/.config/Local AppWizard-Generated Applications/Quillon.conf).

#include <memory>

#include "platform/settings_store.h"

class QSettings;

namespace quillon {

class QtSettingsStore final : public SettingsStore {
  public:
    static constexpr const char* kOrganisation = "Local AppWizard-Generated Applications";
    static constexpr const char* kApplication = "Quillon";

    QtSettingsStore();
    ~QtSettingsStore() override;

    std::optional<std::string> Get(std::string_view group, std::string_view key) const override;
    void Set(std::string_view group, std::string_view key, std::string_view value) override;
    std::vector<std::string> Keys(std::string_view group) const override;
    // Writes pending changes to disk; also done on destruction.
    void Sync();

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace quillon
