/*
 * Tests how the port, baud and loader-form settings are read from and written to a store, both an
 * in-memory one and the file-backed QtSettingsStore. Each file test makes a fresh folder with
 * mkdtemp, points XDG_CONFIG_HOME at it, and opens new store objects in separate scopes. A value
 * read in a later scope must therefore have come from the file an earlier store left. Notice
 * handlers collect what a store reports, so the tests can count how often a takeover, a set-aside
 * file or a failed write is said. Loader forms are checked per port and for their cap of
 * kMaxLoaderForms entries.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/comm_settings.h"
#include "app/qt_settings_store.h"
#include "platform/testing/memory_settings_store.h"

namespace quillon {
namespace {

TEST(CommSettings, DefaultsWhenAbsentOrNonsense) {
    // Each case gives the raw text stored under the port and baud keys (null leaves a key unset)
    // and what LoadCommSettings must make of it; stored defaults to false, so only the rows that
    // set it expect portStored.
    struct Case {
        const char* port;
        const char* baud;
        const char* expectPort;  // the port's own name
        int expectBaud;
        bool stored = false;  // a port is remembered (a run need not choose one)
    };
    // Only some rows read back as given: a positive number below 999 as COM<n>, 999 as the
    // receiver named usb, and an absolute device path as itself. Every other row falls back to
    // COM1 at 19200 with portStored false: negative, zero, too large, trailing characters,
    // relative paths, other names or empty text.
    const Case cases[] = {
        {nullptr, nullptr, "COM1", 19200},
        {"1", nullptr, "COM1", 19200, true},
        {"4", "115200", "COM4", 115200, true},
        {"999", "9600", "usb", 9600, true},  // how USB has always been stored
        {"/dev/ttyUSB1", "9600", "/dev/ttyUSB1", 9600, true},
        {"-3", "-19200", "COM1", 19200},
        {"0", "0", "COM1", 19200},
        {"1000", "99999999999", "COM1", 19200},
        {"COM4", "fast", "COM1", 19200},
        {"4x", "19200 ", "COM1", 19200},
        {"sim", "", "COM1", 19200},
        {"usb:2", "", "COM1", 19200},
        {"dev/ttyS0", "", "COM1", 19200},
        {"./ttyS0", "", "COM1", 19200},  // never written so: it would depend on the folder
        {"", "", "COM1", 19200},
    };
    for (const Case& c : cases) {
        // Labels any failure with the row's raw port and baud, printing (none) for a key left
        // unset.
        SCOPED_TRACE(::testing::Message()
                     << (c.port ? c.port : "(none)") << " / " << (c.baud ? c.baud : "(none)"));
        // A fresh store per row, so no value from an earlier row can leak into this one.
        testing::MemorySettingsStore store;
        if (c.port) store.Set(kCommSettingsGroup, kPortKey, c.port);
        if (c.baud) store.Set(kCommSettingsGroup, kBaudKey, c.baud);
        const CommSettings s = LoadCommSettings(store);
        EXPECT_EQ(s.port.Name(), c.expectPort);
        EXPECT_EQ(s.baud, c.expectBaud);
        EXPECT_EQ(s.portStored, c.stored);
    }
    // What is written reads back as itself; every USB receiver is stored as the one number.
    for (const PortSelection& port :
         {PortSelection::ComPort(998), PortSelection::DevicePath("/dev/serial/by-id/usb-x"),
          PortSelection::UsbReceiver()}) {
        // Each selection is saved into its own empty store and must load back equal: a high COM
        // number, a by-id device path and the default USB receiver.
        testing::MemorySettingsStore store;
        SaveCommSettings(store, CommSettings{port, 9600});
        EXPECT_EQ(LoadCommSettings(store).port, port);
    }
    testing::MemorySettingsStore store;
    // The receiver named USB_1 is stored under the port key as the bare text 999, the same as the
    // unnamed receiver.
    SaveCommSettings(store, CommSettings{PortSelection::UsbReceiver("USB_1"), 9600});
    EXPECT_EQ(store.Get(kCommSettingsGroup, kPortKey), "999");
}

TEST(CommSettings, RoundTripThroughTheSettingsFile) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    // Set before any QtSettingsStore exists, so the store's file lands in the scratch folder; the
    // last argument 1 replaces a value left by an earlier test.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    {
        // With no file yet this store must give the default port; the file must exist once this
        // scope has closed.
        QtSettingsStore store;
        EXPECT_EQ(LoadCommSettings(store).port, PortSelection::ComPort(CommSettings::kDefaultPort));
        SaveCommSettings(store, CommSettings{PortSelection::ComPort(7), 57600});
    }
    const auto file = home / "quillon" / "quillon.conf";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    {
        // A second store reads only what the first left on disk, so COM7 at 57600 here shows the
        // round trip went through the file.
        QtSettingsStore store;
        const CommSettings s = LoadCommSettings(store);
        EXPECT_EQ(s.port, PortSelection::ComPort(7));
        EXPECT_EQ(s.baud, 57600);
    }
    // A damaged file: the defaults, and nothing breaks.
    std::ofstream(file) << "[CommSettings]\nPort=banana\nBaud=-5\n\x01\x02 garbage\n";
    {
        // The bad Port and Baud values and the control bytes must still give the defaults rather
        // than a failure.
        QtSettingsStore store;
        const CommSettings s = LoadCommSettings(store);
        EXPECT_EQ(s.port, PortSelection::ComPort(CommSettings::kDefaultPort));
        EXPECT_EQ(s.baud, CommSettings::kDefaultBaud);
    }
    std::filesystem::remove_all(home);
}

TEST(QtSettingsStore, ListsOnlyKeysItCanRead) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    // Asked only after XDG_CONFIG_HOME is set, so the path is inside the scratch folder; its
    // parent is created because nothing has written there yet.
    const std::filesystem::path file = QtSettingsStore::UserFile();
    std::filesystem::create_directories(file.parent_path());
    // A damaged file: a line without a key, a value of a type that does not exist.
    std::ofstream(file) << "[ComPorts]\n=/dev/ttyUSB7\n4=@Variant(\\0\\0\\0?)\n3=/dev/ttyUSB0\n";
    {
        // Only 3 may be listed: the empty key and the unreadable value under 4 are dropped, and
        // every key that is listed must give a value from Get.
        QtSettingsStore store;
        const std::vector<std::string> keys = store.Keys("ComPorts");
        EXPECT_EQ(keys, std::vector<std::string>{"3"});
        for (const std::string& key : keys) EXPECT_TRUE(store.Get("ComPorts", key)) << key;
    }
    std::filesystem::remove(file);
    std::filesystem::remove_all(home);
}

// A value written by hand with commas ("Ids=1234:abcd, 0403:6001") is read as a list: it comes
// back as the text it was, not as nothing.
TEST(QtSettingsStore, AHandWrittenListReadsAsItsText) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const std::filesystem::path file = QtSettingsStore::UserFile();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[UsbReceivers]\nIds=1234:abcd, 0403:6001\n";
    {
        QtSettingsStore store;
        // The whole comma-separated text, the space included, must come back as one string.
        EXPECT_EQ(store.Get("UsbReceivers", "Ids"),
                  std::optional<std::string>("1234:abcd, 0403:6001"));
    }
    std::filesystem::remove_all(home);
}

TEST(LoaderForms, KeptPerPortThroughTheSettingsFile) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    {
        QtSettingsStore store;
        // Two device paths that differ only in "-" against an already escaped "%2F" must stay as
        // separate keys, each with its own form.
        SaveLoaderForm(store, "/dev/serial/by-id/usb-FTDI_A1-if00", false);
        SaveLoaderForm(store, "/dev/serial/by-id/usb-FTDI_A1%2Fif00", true);
        SaveLoaderForm(store, "COM3", true);
    }
    {
        QtSettingsStore store;
        EXPECT_EQ(LoadLoaderFormB(store, "/dev/serial/by-id/usb-FTDI_A1-if00"), false);
        EXPECT_EQ(LoadLoaderFormB(store, "/dev/serial/by-id/usb-FTDI_A1%2Fif00"), true)
            << "escaped names stay apart";
        EXPECT_EQ(LoadLoaderFormB(store, "COM3"), true);
        // A port never saved, and the empty name, both give nullopt rather than either form.
        EXPECT_EQ(LoadLoaderFormB(store, "COM4"), std::nullopt);
        EXPECT_EQ(LoadLoaderFormB(store, ""), std::nullopt);
    }
    std::filesystem::remove_all(home);

    // Nonsense reads as unknown, so the next run asks instead of guessing.
    testing::MemorySettingsStore memory;
    // Only an exact A or B counts: lower case, another letter, empty, two letters and a leading
    // space all read as unknown.
    for (const char* value : {"b", "C", "", "AB", " A"}) {
        memory.Set(kLoaderFormsGroup, "COM3", value);
        EXPECT_EQ(LoadLoaderFormB(memory, "COM3"), std::nullopt) << value;
    }
}

// A scratch XDG_CONFIG_HOME for one test.
class SettingsFolder : public ::testing::Test {
  protected:
    // Each test gets its own mkdtemp folder as XDG_CONFIG_HOME, and TearDown removes it whole.
    void SetUp() override {
        char pattern[] = "/tmp/quillon-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Reads the whole file as raw bytes into one string.
    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Creates any missing parent folders first, so a test can place a file where no folder exists
    // yet.
    static void Write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    std::filesystem::path home_;
};

TEST_F(SettingsFolder, TheOlderFileIsTakenOverOnceAndLeftAsItWas) {
    // The older file sits under a folder name with spaces; both paths must equal exactly what the
    // store reports.
    const auto older = home_ / "Local AppWizard-Generated Applications" / "Quillon.conf";
    const auto file = home_ / "quillon" / "quillon.conf";
    EXPECT_EQ(QtSettingsStore::UserFile(), file);
    EXPECT_EQ(QtSettingsStore::OlderUserFile(), older);
    const std::string olderText = "[CommSettings]\nPort=4\nBaud=9600\n";
    Write(older, olderText);
    std::vector<std::string> notices;
    {
        QtSettingsStore store;
        // The handler is set before the first read, so the takeover notice, which must name the
        // older file, is caught.
        store.SetNoticeHandler([&](const std::string& text) { notices.push_back(text); });
        const CommSettings s = LoadCommSettings(store);
        EXPECT_EQ(s.port, PortSelection::ComPort(4));
        EXPECT_EQ(s.baud, 9600);
        SaveCommSettings(store, CommSettings{PortSelection::ComPort(6), 57600});
    }
    // One notice for the whole scope, although the store both read the older file and wrote the
    // new one.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(older.string()), std::string::npos) << notices[0];
    EXPECT_EQ(Read(older), olderText) << "the older file is never changed";
    EXPECT_NE(Read(file).find("Port=6"), std::string::npos) << Read(file);
    // Once only: the new file, once there, is what counts, whatever the older one says.
    Write(older, "[CommSettings]\nPort=9\n");
    // The older file now says Port=9; a second store must still read Port=6 from the new file and
    // report nothing.
    notices.clear();
    {
        QtSettingsStore store;
        store.SetNoticeHandler([&](const std::string& text) { notices.push_back(text); });
        EXPECT_EQ(LoadCommSettings(store).port, PortSelection::ComPort(6));
    }
    EXPECT_TRUE(notices.empty());
    // After the writes only quillon.conf may remain in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path(), file) << "no temporary file left";
}

TEST_F(SettingsFolder, WritesReplaceTheFileWhole) {
    const auto file = QtSettingsStore::UserFile();
    Write(file, "[CommSettings]\nPort=3\n");
    // The inode number of the hand-written file, kept to compare with the one after saving.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        QtSettingsStore store;
        SaveCommSettings(store, CommSettings{PortSelection::ComPort(5), 38400});
        // Sync reports true when the write went through; the failing case below expects false.
        EXPECT_TRUE(store.Sync());
    }
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file renamed over the old one, not the old one rewritten where a crash would leave
    // it cut short.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_NE(Read(file).find("Port=5"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path(), file) << "no temporary or lock file left";
}

TEST_F(SettingsFolder, AFailedWriteIsSaidOnce) {
    // The folder the file would go in cannot be made: a file holds its name.
    Write(home_ / "quillon", "not a folder");
    // Notices are collected across every save and Sync in the scope and its closing, and must add
    // up to one.
    std::vector<std::string> notices;
    {
        QtSettingsStore store;
        store.SetNoticeHandler([&](const std::string& text) { notices.push_back(text); });
        // The save is kept in memory, but Sync returns false because the folder cannot be created
        // where a file already holds its name.
        SaveCommSettings(store, CommSettings{PortSelection::ComPort(5), 38400});
        EXPECT_FALSE(store.Sync());
        EXPECT_EQ(LoadCommSettings(store).port, PortSelection::ComPort(5)) << "kept for the run";
        // A second failing save and Sync must not add a notice of their own.
        SaveLoaderForm(store, "COM5", true);
        EXPECT_FALSE(store.Sync());
    }  // and once more on the way out
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(
        notices[0].find("Could not save the settings to " + QtSettingsStore::UserFile().string()),
        std::string::npos)
        << notices[0];
}

TEST_F(SettingsFolder, HugeOrNonsenseFilesAreSetAsideNotParsed) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* suffix;
    };
    // Each case builds a file the store must refuse, paired with the suffix the refused file is
    // renamed with.
    const Case cases[] = {
        // 179 MB (sparse: made at once, yet a parser would read every byte).
        {"huge",
         [](const std::filesystem::path& f) {
             Write(f, "[CommSettings]\nPort=4\n");
             // Growing the file past its short text leaves a hole, so the file costs neither disk
             // space nor time to make.
             std::filesystem::resize_file(f, 179u * 1000 * 1000);
         },
         ".too-large"},
        {"binary", [](const std::filesystem::path& f) { Write(f, std::string("Port=4\0\x01", 8)); },
         ".unreadable"},
        {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f); },
         ".not-a-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = QtSettingsStore::UserFile();
        // The whole folder is removed before each case, so the previous case's set-aside file
        // cannot satisfy this one's checks.
        std::filesystem::remove_all(file.parent_path());
        c.make(file);
        std::vector<std::string> notices;
        // Timing the scope checks the huge file is not read through: load and save together must
        // finish within two seconds.
        const auto start = std::chrono::steady_clock::now();
        {
            QtSettingsStore store;
            store.SetNoticeHandler([&](const std::string& text) { notices.push_back(text); });
            EXPECT_EQ(LoadCommSettings(store).port,
                      PortSelection::ComPort(CommSettings::kDefaultPort));
            SaveCommSettings(store, CommSettings{PortSelection::ComPort(2), 9600});
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_EQ(notices.size(), 1u);
        // The refused file must be renamed to the user file's path plus the suffix, the notice
        // must give that path, and a new file with Port=2 must take its place.
        const std::string aside = file.string() + c.suffix;
        EXPECT_NE(notices[0].find("kept as " + aside), std::string::npos) << notices[0];
        EXPECT_TRUE(std::filesystem::exists(aside)) << "the old file is kept";
        EXPECT_NE(Read(file).find("Port=2"), std::string::npos) << "a good file in its place";
    }
}

TEST(LoaderForms, OnlyTheMostRecentPortsAreKept) {
    testing::MemorySettingsStore store;
    // An older file: a form for every device name it ever saw, none with a time of use.
    for (int i = 0; i < 100; ++i)
        store.Set(kLoaderFormsGroup, "%2Fdev%2Fpts%2F" + std::to_string(i), "A");
    // Saving one form into a group of 100 entries with no time of use must trim it to
    // kMaxLoaderForms at once, keeping the entry just saved.
    SaveLoaderForm(store, "COM1", true);
    EXPECT_EQ(store.Keys(kLoaderFormsGroup).size(), kMaxLoaderForms);
    EXPECT_EQ(LoadLoaderFormB(store, "COM1"), true);
    // kMaxLoaderForms + 10 new ports, odd ones as form B, push out COM1 and ttyUSB0 to ttyUSB9;
    // the forms and their times of use stay capped alike.
    for (size_t i = 0; i < kMaxLoaderForms + 10; ++i)
        SaveLoaderForm(store, "/dev/ttyUSB" + std::to_string(i), i % 2 == 1);
    EXPECT_EQ(store.Keys(kLoaderFormsGroup).size(), kMaxLoaderForms);
    EXPECT_EQ(store.Keys(kLoaderFormsUsedGroup).size(), kMaxLoaderForms);
    EXPECT_EQ(LoadLoaderFormB(store, "COM1"), std::nullopt) << "the oldest went";
    EXPECT_EQ(LoadLoaderFormB(store, "/dev/ttyUSB0"), std::nullopt);
    EXPECT_EQ(LoadLoaderFormB(store, "/dev/ttyUSB57"), true);
    // Saving an old port again makes it the newest.
    SaveLoaderForm(store, "/dev/ttyUSB10", false);
    // ttyUSB10, then the oldest entry, was just saved again and so is now the newest; this new
    // port therefore pushes out ttyUSB11 instead.
    SaveLoaderForm(store, "/dev/ttyUSB99", false);
    EXPECT_EQ(LoadLoaderFormB(store, "/dev/ttyUSB10"), false);
    EXPECT_EQ(LoadLoaderFormB(store, "/dev/ttyUSB11"), std::nullopt);
}

TEST(RunOnlySettings, KeepNothingBeyondTheRun) {
    // Only the value 1 asks for no settings: 0 and an unset variable both read as not asked.
    setenv("QUILLON_NO_SETTINGS", "1", 1);
    EXPECT_TRUE(NoSettingsRequested());
    setenv("QUILLON_NO_SETTINGS", "0", 1);
    EXPECT_FALSE(NoSettingsRequested());
    unsetenv("QUILLON_NO_SETTINGS");
    EXPECT_FALSE(NoSettingsRequested());
    // What is saved reads back from the same object within the run.
    RunOnlySettingsStore store;
    SaveCommSettings(store, CommSettings{PortSelection::ComPort(7), 57600});
    EXPECT_EQ(LoadCommSettings(store).port, PortSelection::ComPort(7));
    store.Remove(kCommSettingsGroup, kPortKey);
    // Removing the port key leaves only the baud key listed.
    EXPECT_EQ(store.Keys(kCommSettingsGroup), std::vector<std::string>{kBaudKey});
}

}  // namespace
}  // namespace quillon
