#pragma once
// The two stored settings: the last port and baud rate. Values that make no sense (text that
// names no port, negative, out of range) read as the defaults, so a damaged file never stops the
// program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/port_selection.h"
#include "platform/settings_store.h"

namespace quillon {

struct CommSettings {
    static constexpr int kDefaultPort = 1;
    static constexpr int kDefaultBaud = 19200;
    static constexpr int kLowestBaud = 50;
    static constexpr int kHighestBaud = 4000000;

    PortSelection port = PortSelection::ComPort(kDefaultPort);
    int baud = kDefaultBaud;
    // The store named a port (port is then that one, not the default): a front-end that must
    // not guess, like quillon-cli, chooses one itself when it did not.
    bool portStored = false;
};

inline constexpr const char* kCommSettingsGroup = "CommSettings";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kBaudKey = "Baud";

CommSettings LoadCommSettings(const SettingsStore& store);
void SaveCommSettings(SettingsStore& store, const CommSettings& settings);

// The loader form last announced on a port, so that a later run that does not capture the
// loader still programs at the right addresses. `port` is the port's own name ("COM3", a device
// path, "usb:USB_1"). True: form B. Nothing when none is stored or the value makes no sense.
inline constexpr const char* kLoaderFormsGroup = "LoaderForms";
// When each port's form was saved last, as a running number: the oldest go first.
inline constexpr const char* kLoaderFormsUsedGroup = "LoaderFormsUsed";
// Ports whose form is kept: the most recent ones; a station sees far fewer, and a file that
// gained a key for every device name ever seen would grow without end.
inline constexpr size_t kMaxLoaderForms = 48;
std::optional<bool> LoadLoaderFormB(const SettingsStore& store, std::string_view port);
void SaveLoaderForm(SettingsStore& store, std::string_view port, bool formB);

// The folder a firmware file was last chosen or dropped from, where the next file dialog
// starts. Empty when none is stored.
inline constexpr const char* kFilesGroup = "Files";
inline constexpr const char* kLastFolderKey = "LastFolder";
std::string LoadLastFolder(const SettingsStore& store);
void SaveLastFolder(SettingsStore& store, std::string_view folder);

}  // namespace quillon
