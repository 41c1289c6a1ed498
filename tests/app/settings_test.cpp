#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>
#include <filesystem>
#include <fstream>

#include "app/comm_settings.h"
#include "app/qt_settings_store.h"
#include "platform/testing/memory_settings_store.h"

namespace quillon {
namespace {

TEST(CommSettings, DefaultsWhenAbsentOrNonsense) {
    struct Case {
        const char* port;
        const char* baud;
        const char* expectPort;  // the port's own name
        int expectBaud;
        bool stored = false;  // a port is remembered (a run need not choose one)
    };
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
        SCOPED_TRACE(::testing::Message()
                     << (c.port ? c.port : "(none)") << " / " << (c.baud ? c.baud : "(none)"));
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
        testing::MemorySettingsStore store;
        SaveCommSettings(store, CommSettings{port, 9600});
        EXPECT_EQ(LoadCommSettings(store).port, port);
    }
    testing::MemorySettingsStore store;
    SaveCommSettings(store, CommSettings{PortSelection::UsbReceiver("USB_1"), 9600});
    EXPECT_EQ(store.Get(kCommSettingsGroup, kPortKey), "999");
}

TEST(CommSettings, RoundTripThroughTheSettingsFile) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    {
        QtSettingsStore store;
        EXPECT_EQ(LoadCommSettings(store).port, PortSelection::ComPort(CommSettings::kDefaultPort));
        SaveCommSettings(store, CommSettings{PortSelection::ComPort(7), 57600});
    }
    const auto file = home / QtSettingsStore::kOrganisation / "Quillon.conf";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    {
        QtSettingsStore store;
        const CommSettings s = LoadCommSettings(store);
        EXPECT_EQ(s.port, PortSelection::ComPort(7));
        EXPECT_EQ(s.baud, 57600);
    }
    // A damaged file: the defaults, and nothing breaks.
    std::ofstream(file) << "[CommSettings]\nPort=banana\nBaud=-5\n\x01\x02 garbage\n";
    {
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
    // Where the store reads (Qt settles the folder once per process).
    const std::filesystem::path file =
        QSettings(QtSettingsStore::kOrganisation, QtSettingsStore::kApplication)
            .fileName()
            .toStdString();
    std::filesystem::create_directories(file.parent_path());
    // A damaged file: a line without a key, a value of a type that does not exist.
    std::ofstream(file) << "[ComPorts]\n=/dev/ttyUSB7\n4=@Variant(\\0\\0\\0?)\n3=/dev/ttyUSB0\n";
    {
        QtSettingsStore store;
        const std::vector<std::string> keys = store.Keys("ComPorts");
        EXPECT_EQ(keys, std::vector<std::string>{"3"});
        for (const std::string& key : keys) EXPECT_TRUE(store.Get("ComPorts", key)) << key;
    }
    std::filesystem::remove(file);
    std::filesystem::remove_all(home);
}

TEST(LoaderForms, KeptPerPortThroughTheSettingsFile) {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    {
        QtSettingsStore store;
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
        EXPECT_EQ(LoadLoaderFormB(store, "COM4"), std::nullopt);
        EXPECT_EQ(LoadLoaderFormB(store, ""), std::nullopt);
    }
    std::filesystem::remove_all(home);

    // Nonsense reads as unknown, so the next run asks instead of guessing.
    testing::MemorySettingsStore memory;
    for (const char* value : {"b", "C", "", "AB", " A"}) {
        memory.Set(kLoaderFormsGroup, "COM3", value);
        EXPECT_EQ(LoadLoaderFormB(memory, "COM3"), std::nullopt) << value;
    }
}

}  // namespace
}  // namespace quillon
