// The settings file read through the real store (QtSettingsStore on QSettings) and the two
// settings built on it (comm_settings.h).
//
// Input: a byte whose bit 7 asks for the save-and-reopen check and whose bits 0-4 give a name
// length n, n bytes of a port name, then the settings file's text. The text is written to one
// settings file in a scratch folder (XDG_CONFIG_HOME) for every input.
//
// Properties: whatever the file holds, the port and rate read back lie in their ranges (or are the
// defaults) and agree with the stored text; every key the store lists can be read; and what is
// saved over the nonsense reads back the same, at once and after the store is closed and opened
// again, the loader form of the port named by the input included. Saving writes the file (a lock
// file, a temporary file, a rename), several times the work of reading it: the flag keeps inputs
// with and without it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "app/comm_settings.h"
#include "app/qt_settings_store.h"
#include "fuzz_support.h"
#include "platform/parse_number.h"

namespace quillon::fuzz {
namespace {

struct Scratch {
    std::filesystem::path home;
    std::filesystem::path file;
    int64_t stamp = 0;  // distinct modification times, see WriteSettings
};

Scratch& Folder() {
    static Scratch scratch;
    return scratch;
}

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Folder().home, ec);
}

void WriteSettings(const std::vector<uint8_t>& text) {
    Scratch& s = Folder();
    {
        std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size()));
        FUZZ_CHECK(out.good());
    }
    // QSettings skips reading a file whose size and modification time it has seen; inputs come
    // faster than the clock moves, so every one gets a time of its own.
    ++s.stamp;
    const timespec times[2] = {{s.stamp / 1000, (s.stamp % 1000) * 1000000},
                               {s.stamp / 1000, (s.stamp % 1000) * 1000000}};
    FUZZ_CHECK(::utimensat(AT_FDCWD, s.file.c_str(), times, 0) == 0);
}

// The stored port read as the setting: a COM number, 999 for USB (as settings have always held
// it), a device's path, or the default.
PortSelection ExpectedPort(const SettingsStore& store) {
    const std::optional<std::string> text = store.Get(kCommSettingsGroup, kPortKey);
    if (!text) return PortSelection::ComPort(CommSettings::kDefaultPort);
    if (const auto number = ParseNumber<int>(*text, 1, 999))
        return *number == 999 ? PortSelection::UsbReceiver() : PortSelection::ComPort(*number);
    if (!text->empty() && text->front() == '/') return PortSelection::DevicePath(*text);
    return PortSelection::ComPort(CommSettings::kDefaultPort);
}

// The stored text read as the setting, or the default.
int Expected(const SettingsStore& store, const char* key, int lowest, int highest, int fallback) {
    const std::optional<std::string> text = store.Get(kCommSettingsGroup, key);
    if (!text) return fallback;
    return ParseNumber<int>(*text, lowest, highest).value_or(fallback);
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace quillon;
    using namespace quillon::fuzz;
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    std::string pattern =
        std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
        "/quillon-fuzz-settings-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    Scratch& s = Folder();
    s.home = pattern;
    // Before the store is asked where its file is.
    FUZZ_CHECK(::setenv("XDG_CONFIG_HOME", s.home.c_str(), 1) == 0);
    s.file = QtSettingsStore::UserFile();
    std::filesystem::create_directories(s.file.parent_path());
    s.stamp = 1'000'000'000'000;  // milliseconds: 2001
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon;
    using namespace quillon::fuzz;
    Reader in(data, size);
    const uint8_t head = in.Byte();
    const bool save = (head & 0x80) != 0;
    const std::vector<uint8_t> name = in.Bytes(head & 31);
    const std::string port(name.begin(), name.end());
    WriteSettings(in.Rest());

    CommSettings read;
    std::optional<bool> formB;
    {
        QtSettingsStore store;
        read = LoadCommSettings(store);
        FUZZ_CHECK(read.port == ExpectedPort(store));
        FUZZ_CHECK(read.baud == Expected(store, kBaudKey, CommSettings::kLowestBaud,
                                         CommSettings::kHighestBaud, CommSettings::kDefaultBaud));
        for (const char* group : {kCommSettingsGroup, kLoaderFormsGroup}) {
            for (const std::string& key : store.Keys(group)) {
                FUZZ_CHECK(store.Get(group, key).has_value());
            }
        }
        formB = LoadLoaderFormB(store, port);
        if (port.empty()) FUZZ_CHECK(!formB);
        if (!save) return 0;

        // Saved over whatever was there: readable at once and after the store is reopened.
        SaveCommSettings(store, read);
        SaveLoaderForm(store, port, !formB.value_or(false));
        FUZZ_CHECK(LoadCommSettings(store).port == read.port);
        FUZZ_CHECK(LoadCommSettings(store).baud == read.baud);
        if (!port.empty()) FUZZ_CHECK(LoadLoaderFormB(store, port) == !formB.value_or(false));
    }
    QtSettingsStore reopened;
    const CommSettings again = LoadCommSettings(reopened);
    FUZZ_CHECK(again.port == read.port && again.baud == read.baud);
    if (!port.empty()) FUZZ_CHECK(LoadLoaderFormB(reopened, port) == !formB.value_or(false));
    return 0;
}
