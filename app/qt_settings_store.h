#pragma once
// The settings store on QSettings, in the file where Linux keeps a program's settings:
// $XDG_CONFIG_HOME/quillon/quillon.conf (~/.config/quillon/quillon.conf). A file left by older
// versions (~/.config/Local AppWizard-Generated Applications/Quillon.conf) is copied there once
// and itself left alone. A file too large or not settings at all is set aside, and the defaults
// are used. Writes go to a temporary file that then replaces the old one, so a crash never
// leaves half a file; a write that fails is reported once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_store.h"

class QSettings;
class QTimer;

namespace quillon {

class QtSettingsStore final : public SettingsStore {
  public:
    // Settings never grow near this (a port and rate, a few dozen COM numbers and loader forms):
    // a larger file is not parsed, so it costs neither time nor memory.
    static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

    // This user's settings, taken over from the older place on first use.
    QtSettingsStore();
    // The settings in `file`.
    explicit QtSettingsStore(const std::filesystem::path& file);
    ~QtSettingsStore() override;
    QtSettingsStore(const QtSettingsStore&) = delete;
    QtSettingsStore& operator=(const QtSettingsStore&) = delete;

    // $XDG_CONFIG_HOME/quillon/quillon.conf, or ~/.config/quillon/quillon.conf.
    static std::filesystem::path UserFile();
    // Where older versions kept them.
    static std::filesystem::path OlderUserFile();

    std::optional<std::string> Get(std::string_view group, std::string_view key) const override;
    void Set(std::string_view group, std::string_view key, std::string_view value) override;
    void Remove(std::string_view group, std::string_view key) override;
    std::vector<std::string> Keys(std::string_view group) const override;

    // Writes pending changes to disk (also done soon after each change while an event loop
    // runs, and on destruction). False when the file could not be written.
    bool Sync();
    const std::filesystem::path& File() const { return file_; }

    // Where a person reads what they should know about the settings: taken over, set aside,
    // not saved. Each is said once; what came before a handler was set goes to the first one.
    void SetNoticeHandler(std::function<void(const std::string&)> handler);

  private:
    void Open();
    void SetAside(const std::string& suffix, const std::string& why);
    void TakeOverOlderFile(const std::filesystem::path& older);
    void Notice(const std::string& text);

    std::filesystem::path file_;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<QTimer> syncSoon_;
    std::function<void(const std::string&)> notice_;
    std::vector<std::string> pending_;
    bool writeFailureSaid_ = false;
};

// Settings that last for this run only: --no-settings and QUILLON_NO_SETTINGS=1, for CI.
class RunOnlySettingsStore final : public SettingsStore {
  public:
    std::optional<std::string> Get(std::string_view group, std::string_view key) const override;
    void Set(std::string_view group, std::string_view key, std::string_view value) override;
    void Remove(std::string_view group, std::string_view key) override;
    std::vector<std::string> Keys(std::string_view group) const override;

  private:
    std::vector<std::pair<std::string, std::string>> keys_;
    std::vector<std::string> values_;
};

// Whether QUILLON_NO_SETTINGS asks for no stored state (set and not "0" or empty).
bool NoSettingsRequested();

}  // namespace quillon
