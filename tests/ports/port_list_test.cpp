/*
 * Tests how serial ports and USB receivers are listed and numbered. It covers completing names and
 * dropping entries without a COM number, reading the number from a name, and the stored COM table
 * that keeps numbers across restarts. It also covers enumeration over a fake /sys and /dev tree,
 * resolving a path to its tty name, choosing the USB class folder, writing udev rules and merging
 * USB id lists. FakeSystem builds each case's tree below a temporary folder, and its Config points
 * the enumerator at that tree. A MemorySettingsStore keeps the table's settings in memory.
 */
#include "ports/port_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/memory_settings_store.h"
#include "port_test_support.h"
#include "ports/tty_name.h"
#include "ports/udev_rule.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MemorySettingsStore;
using testing::TempDir;

// The last part of the USB class folder; UsbClassFolder is expected to append this same string.
constexpr const char* kGuid = "{A4FFC924-7E5A-4E1F-9B01-359C713EEA77}";

// Parent folders are created first. Each file gets a trailing newline, so an empty text still
// makes a one-line file.
void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// A fake /sys, /dev and /dev/serial/by-id below a temporary folder.
class FakeSystem {
  public:
    FakeSystem() {
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Dev());
        fs::create_directories(ById());
    }
    fs::path Sys() const { return dir_.Path() / "sys"; }
    fs::path Dev() const { return dir_.Path() / "dev"; }
    fs::path ById() const { return dir_.Path() / "dev" / "serial" / "by-id"; }
    fs::path UsbClass() const { return dir_.Path() / "usb" / kGuid; }

    PortEnumerationConfig Config() const { return {Sys(), Dev(), ById(), UsbClass(), {}}; }

    // A tty with a device behind it; `type` is written when given (legacy UART slots).
    void AddTty(const std::string& name, const fs::path& device, const char* type = nullptr) {
        const fs::path entry = Sys() / "class" / "tty" / name;
        fs::create_directories(entry);
        fs::create_directories(device);
        // AddVirtualTty makes only the class entry, with neither this device link nor a /dev node,
        // and that tty is expected to stay off the list.
        fs::create_symlink(device, entry / "device");
        if (type != nullptr) WriteFile(entry / "type", type);
        WriteFile(Dev() / name, "");
    }
    void AddUartTty(const std::string& name, const char* type) {
        AddTty(name, Sys() / "devices" / "platform" / "serial8250" / name, type);
    }
    // A USB adapter: the usb device folder with its strings, the interface, the tty.
    void AddUsbTty(const std::string& name, const std::string& usbDevice,
                   const std::string& manufacturer, const std::string& product,
                   const std::string& byId = "") {
        const fs::path usb = Sys() / "devices" / "usb1" / usbDevice;
        WriteFile(usb / "idVendor", "0403");
        WriteFile(usb / "idProduct", "6001");
        if (!manufacturer.empty()) WriteFile(usb / "manufacturer", manufacturer);
        if (!product.empty()) WriteFile(usb / "product", product);
        // The tty sits under the interface folder "<device>:1.0", so the id and string files are
        // two levels above the tty's folder.
        AddTty(name, usb / (usbDevice + ":1.0") / name);
        // From by-id the relative target "../../name" resolves through serial to Dev()/name.
        if (!byId.empty()) fs::create_symlink("../../" + name, ById() / byId);
    }
    void AddVirtualTty(const std::string& name) {
        fs::create_directories(Sys() / "class" / "tty" / name);
    }
    void AddUsbReceiver(const std::string& name) {
        // A receiver is a folder holding two files named 0 and 1.
        WriteFile(UsbClass() / name / "0", "");
        WriteFile(UsbClass() / name / "1", "");
        // The user's alone, whatever the umask: pipe folders that others may change are refused.
        for (const fs::path& folder : {UsbClass().parent_path(), UsbClass(), UsbClass() / name})
            fs::permissions(folder, fs::perms::owner_all);
    }
    fs::path Root() const { return dir_.Path(); }

  private:
    TempDir dir_;
};

TEST(CompletePortEntries, FillsNamesAndDropsEntriesWithoutANumber) {
    struct Case {
        PortEntry given;
        std::optional<PortEntry> completed;  // nothing: removed
    };
    // The cases expect the following. A missing port name is read from the friendly name. An empty
    // description becomes the friendly name without its trailing " (COMn)", unless another
    // parenthesis comes before it, and then the whole name stays. A port name alone becomes both
    // names. An entry with no COM number, or with COMx and no digits, is dropped.
    const Case cases[] = {
        {{"p", "", "Communications Port (COM1)", false, "Serial port", {}},
         PortEntry{"p", "COM1", "Communications Port (COM1)", false, "Serial port", {}}},
        {{"p", "COM1", "Communications Port (COM1)", false, "", {}},
         PortEntry{"p", "COM1", "Communications Port (COM1)", false, "Communications Port", {}}},
        {{"p", "COM1", "Port (a) (COM1)", false, "", {}},
         PortEntry{"p", "COM1", "Port (a) (COM1)", false, "Port (a) (COM1)", {}}},
        {{"p", "COM3", "", false, "", {}}, PortEntry{"p", "COM3", "COM3", false, "COM3", {}}},
        {{"p", "", "Modem", false, "x", {}}, std::nullopt},
        {{"p", "", "COMx", false, "x", {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<PortEntry> list{c.given};
        CompletePortEntries(list);
        if (c.completed) {
            ASSERT_EQ(list.size(), 1u) << c.given.friendlyName;
            EXPECT_EQ(list[0], *c.completed);
        } else {
            EXPECT_TRUE(list.empty()) << c.given.friendlyName;
        }
    }
}

TEST(ComNumberIn, ReadsTheNumberAfterTheFirstCom) {
    EXPECT_EQ(ComNumberIn("Communications Port (COM12)"), 12);
    EXPECT_EQ(ComNumberIn("COM 3"), 3);
    // COM with no digits gives 0 and no COM at all gives nullopt; CompletePortEntries drops both
    // kinds.
    EXPECT_EQ(ComNumberIn("COMx"), 0);
    EXPECT_EQ(ComNumberIn("USB_0"), std::nullopt);
}

TEST(ComPortTable, NumbersAreStoredAndSurviveARestart) {
    MemorySettingsStore store;
    ComPortTable table(store);
    // Without an entry, COMn maps to /dev/ttyS(n-1), so COM5 is ttyS4.
    EXPECT_EQ(table.PathFor(5), "/dev/ttyS4");
    EXPECT_EQ(table.Assign("/dev/serial/by-id/usb-A"), 1);
    // 1 is usb-A's and 2 and 3 are reserved, so the lowest free number is 4.
    EXPECT_EQ(table.Assign("/dev/serial/by-id/usb-B", 0, {2, 3}), 4);  // reserved skipped
    EXPECT_EQ(table.Assign("/dev/serial/by-id/usb-A"), 1);
    EXPECT_EQ(table.Assign("/dev/ttyS1", 2), 2);    // its own default: no entry needed
    // ttyS1 holds 2 only as its default and has no entry, so 2 still counts as free here.
    EXPECT_EQ(table.Assign("/tmp/sim-tty", 4), 2);  // preferred taken: lowest free

    // A second store over the same shared data acts as a restart: the table is read back from it.
    MemorySettingsStore restarted(store.Shared());
    ComPortTable again(restarted);
    EXPECT_EQ(again.NumberOf("/dev/serial/by-id/usb-B"), 4);
    EXPECT_EQ(again.PathFor(1), "/dev/serial/by-id/usb-A");
    EXPECT_EQ(again.PathFor(2), "/tmp/sim-tty");
    // Three entries: usb-A, usb-B and sim-tty; ttyS1 stored none.
    EXPECT_EQ(again.Entries().size(), 3u);
    // Each entry is stored under kGroup, keyed by its number.
    EXPECT_EQ(restarted.Get(ComPortTable::kGroup, "4"), "/dev/serial/by-id/usb-B");
}

TEST(PortEnumeration, ListsSerialDevicesWithProductLinkAndNumber) {
    FakeSystem sys;
    sys.AddUartTty("ttyS0", "4");
    sys.AddUartTty("ttyS1", "0");  // no UART behind this slot
    sys.AddVirtualTty("tty0");
    sys.AddUsbTty("ttyUSB0", "1-1", "FTDI", "FT232R USB UART", "usb-FTDI_FT232R_A1-if00-port0");
    sys.AddUsbTty("ttyACM0", "1-2", "", "USB COM Port");
    MemorySettingsStore store;
    const fs::path link = sys.ById() / "usb-FTDI_FT232R_A1-if00-port0";

    PortEnumerator ports(store, sys.Config());
    std::vector<PortEntry> list;
    EXPECT_EQ(ports.EnumerateSerialPorts(list), "");
    const std::string dev = sys.Dev().string();
    // ttyS1 (UART type 0) and the virtual tty0 are not listed. The FTDI adapter is listed by its
    // by-id link, and its tty node is kept in the last field along with the vendor and product
    // ids. The ACM adapter has no link, so its node is used.
    const std::vector<PortEntry> expected = {
        {dev + "/ttyS0",
         "COM1",
         "Communications Port on " + dev + "/ttyS0 (COM1)",
         false,
         "Communications Port",
         {dev + "/ttyS0", "", "", "", "", ""}},
        {dev + "/ttyACM0",
         "COM2",
         "USB Com Port on " + dev + "/ttyACM0 (COM2)",
         true,
         "USB COM Port",
         {dev + "/ttyACM0", "", "0403", "6001", "", ""}},
        {link.string(),
         "COM3",
         "FTDI FT232R USB UART on " + dev + "/ttyUSB0 (COM3)",
         true,
         "FTDI FT232R USB UART",
         {dev + "/ttyUSB0", link.string(), "0403", "6001", "", ""}},
    };
    EXPECT_EQ(list, expected);

    // Re-plugged into another socket: a new tty name, the same link, the same number.
    fs::remove_all(sys.Sys() / "class" / "tty" / "ttyUSB0");
    fs::remove(link);
    sys.AddUsbTty("ttyUSB1", "1-3", "FTDI", "FT232R USB UART", "usb-FTDI_FT232R_A1-if00-port0");
    // A new enumerator over the same store finds COM3 stored for the link path, so the number
    // follows the link, not the tty name.
    PortEnumerator restarted(store, sys.Config());
    EXPECT_EQ(restarted.EnumerateSerialPorts(list), "");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].devicePath, link.string());
    EXPECT_EQ(list[2].portName, "COM3");
}

TEST(PortEnumeration, PathGivenByHandGetsANumberAndIsListedWhileItExists) {
    FakeSystem sys;
    sys.AddUartTty("ttyS0", "4");
    MemorySettingsStore store;
    const fs::path simLink = sys.Root() / "sim-tty";
    fs::create_symlink(sys.Dev() / "ttyS0", simLink);  // any existing file stands in for a pty

    PortEnumerator ports(store, sys.Config());
    const int number = ports.AssignComNumber(simLink.string());
    EXPECT_EQ(number, 1) << "COM1 is ttyS0's, which the link points to";
    const fs::path other = sys.Root() / "other-tty";
    WriteFile(other, "");
    EXPECT_EQ(ports.AssignComNumber(other.string()), 2);  // 1 is reserved for ttyS0
    // Asking again returns the stored number instead of a new one.
    EXPECT_EQ(ports.AssignComNumber(other.string()), 2);
    EXPECT_EQ(ports.PathForComNumber(2), other.string());

    std::vector<PortEntry> list;
    EXPECT_EQ(ports.EnumerateSerialPorts(list), "");
    // Two entries, ttyS0 and other-tty: simLink resolves to ttyS0 and adds no entry of its own.
    ASSERT_EQ(list.size(), 2u);
    // Listed by its name: a folder path would crowd the name out of a port list.
    EXPECT_EQ(list[1],
              (PortEntry{other.string(), "COM2", "other-tty (COM2)", false, "other-tty", {}}));
    fs::remove(other);
    // Once the file is gone, only ttyS0 is listed.
    EXPECT_EQ(ports.EnumerateSerialPorts(list), "");
    EXPECT_EQ(list.size(), 1u);
}

TEST(PortEnumeration, UnreadableDeviceTreeIsAMessageNotAnException) {
    FakeSystem sys;
    sys.AddUsbReceiver("a");
    PortEnumerationConfig config = sys.Config();
    // sysRoot points at a folder that does not exist, so the serial part fails.
    config.sysRoot = sys.Root() / "no-sys";
    MemorySettingsStore store;
    PortEnumerator ports(store, config);
    const std::vector<PortEntry> list = ports.ListPorts();
    EXPECT_THAT(ports.LastErrorText(), HasSubstr("Could not list the serial ports"));
    EXPECT_THAT(ports.LastErrorText(), HasSubstr("no-sys"));
    // The USB receivers are still listed after the serial part fails.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].friendlyName, "USB_0");
}

TEST(PortList, SerialPortsThenUsbReceiversInTheOrderFound) {
    FakeSystem sys;
    sys.AddUartTty("ttyS0", "4");
    for (int i = 0; i < 2; ++i) sys.AddUsbReceiver("r" + std::to_string(i));
    MemorySettingsStore store;
    PortEnumerator ports(store, sys.Config());
    const std::vector<PortEntry> list = ports.ListPorts();
    EXPECT_EQ(ports.LastErrorText(), "");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].portName, "COM1");
    for (int i = 0; i < 2; ++i) {
        // Receivers have no port name, the friendly name USB_ followed by their index in the order
        // found, the description USB and no device details.
        EXPECT_EQ(list.at(1 + i), (PortEntry{(sys.UsbClass() / ("r" + std::to_string(i))).string(),
                                             "",
                                             "USB_" + std::to_string(i),
                                             true,
                                             "USB",
                                             {}}));
    }
}

TEST(PortList, ComNumberOfADeviceWithoutGivingOne) {
    FakeSystem sys;
    sys.AddUartTty("ttyS0", "4");
    MemorySettingsStore store;
    PortEnumerator ports(store, sys.Config());
    EXPECT_EQ(ports.ComNumberOf((sys.Dev() / "ttyS0").string()), 1) << "a system port's own";
    const fs::path other = sys.Root() / "other-tty";
    WriteFile(other, "");
    EXPECT_EQ(ports.ComNumberOf(other.string()), std::nullopt);
    EXPECT_TRUE(ports.Table().Entries().empty()) << "looking gives no number";
    const int number = ports.AssignComNumber(other.string());
    EXPECT_EQ(ports.ComNumberOf(other.string()), number);
}

TEST(TtyName, FollowsLinksOneByOneToTheFirstNameTheTtyClassKnows) {
    FakeSystem sys;
    sys.AddUsbTty("ttyUSB0", "1-1", "FTDI", "FT232R USB UART", "usb-FTDI_A1-if00-port0");
    // Where a device is emulated, its node is a link to a pseudo-terminal: the tty is still
    // ttyUSB0, not the pseudo-terminal's number.
    fs::remove(sys.Dev() / "ttyUSB0");
    fs::create_symlink("/dev/pts/7", sys.Dev() / "ttyUSB0");
    fs::create_symlink(sys.ById() / "usb-FTDI_A1-if00-port0", sys.Root() / "mine");
    // loop-a and loop-b point at each other, so following them never reaches a tty and gives an
    // empty name.
    fs::create_symlink("loop-b", sys.Root() / "loop-a");
    fs::create_symlink("loop-a", sys.Root() / "loop-b");
    const struct {
        fs::path path;
        const char* name;
    } cases[] = {
        {sys.Dev() / "ttyUSB0", "ttyUSB0"}, {sys.ById() / "usb-FTDI_A1-if00-port0", "ttyUSB0"},
        {sys.Root() / "mine", "ttyUSB0"},   {sys.Root() / "loop-a", ""},
        {sys.Root() / "missing", ""},       {"/dev/pts/7", ""},
    };
    // mine leads to the by-id link and then to Dev()/ttyUSB0, whose name the class knows, so the
    // link on to /dev/pts/7 is never followed.
    for (const auto& c : cases) EXPECT_EQ(TtyNameOf(c.path, sys.Sys()), c.name) << c.path;
    EXPECT_TRUE(SameTty(sys.Root() / "mine", sys.Dev() / "ttyUSB0", sys.Sys()));
    // A loop has no tty name, so it matches nothing.
    EXPECT_FALSE(SameTty(sys.Root() / "mine", sys.Root() / "loop-a", sys.Sys()));

    MemorySettingsStore store;
    PortEnumerator ports(store, sys.Config());
    // NodeOf maps a by-id link to its tty's node under Dev(); a path with no known tty comes back
    // unchanged.
    EXPECT_EQ(ports.NodeOf((sys.ById() / "usb-FTDI_A1-if00-port0").string()),
              (sys.Dev() / "ttyUSB0").string());
    EXPECT_EQ(ports.NodeOf("/dev/pts/7"), "/dev/pts/7") << "not a tty the system lists";
}

TEST(UsbClassFolder, EnvironmentOverridesThenRuntimeDirThenTmp) {
    // A non-empty override is used as is. Failing that, the runtime folder plus quillon and the
    // GUID is used, and with neither, /tmp/quillon-<uid> plus the GUID. An empty override counts
    // as none.
    EXPECT_EQ(UsbClassFolder("/x/usb", "/run/user/7", 7), "/x/usb");
    EXPECT_EQ(UsbClassFolder("", "/run/user/7", 7), fs::path("/run/user/7/quillon") / kGuid);
    EXPECT_EQ(UsbClassFolder(nullptr, nullptr, 7), fs::path("/tmp/quillon-7") / kGuid);
}

// The rule's lines that udev acts on (not its comments).
std::vector<std::string> RuleLines(const std::string& rule) {
    std::vector<std::string> lines;
    std::istringstream in(rule);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

TEST(UdevRule, TwoLinesPerPairOnceAndNothingElseTakesALine) {
    // The first pair is repeated to check that it is written only once.
    const std::vector<UsbId> ids = {{0x1234, 0xABCD}, {0x0403, 0x6001}, {0x1234, 0xABCD}};
    // Where the ids came from is a comment, whatever bytes it holds.
    const std::string rule =
        UdevRuleText(ids, UdevRuleFor::Local, "those of /home/a\nRUN+=\"/bin/sh\"");
    // Each distinct pair gets two lines, one giving access to the USB device and one telling
    // ModemManager to ignore it. Both sit between a skip for remove events and the end label,
    // whose name depends on Local or Package. Ids appear as four lowercase hex digits.
    EXPECT_EQ(RuleLines(rule),
              (std::vector<std::string>{
                  "ACTION==\"remove\", GOTO=\"quillon_local_end\"",
                  "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1234\", "
                  "ATTR{idProduct}==\"abcd\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"",
                  "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"abcd\", "
                  "ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
                  "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"0403\", "
                  "ATTR{idProduct}==\"6001\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"",
                  "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                  "ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
                  "LABEL=\"quillon_local_end\"",
              }));
    // The newline in the source text shows as ?, so the RUN line stays inside the comment; the
    // pairs follow once each, in first-seen order.
    EXPECT_THAT(rule,
                HasSubstr("# covers those of /home/a?RUN+=\"/bin/sh\": 1234:abcd 0403:6001\n"));
    // The package's rule: its own label, and nothing to match without ids.
    EXPECT_EQ(RuleLines(UdevRuleText({}, UdevRuleFor::Package, "the pairs built in")),
              (std::vector<std::string>{"ACTION==\"remove\", GOTO=\"quillon_end\"",
                                        "LABEL=\"quillon_end\""}));
}

TEST(PortEnumerator, LibusbIdsAreTheConfiguredOnesThenTheSettingsOnesEachOnce) {
    MemorySettingsStore store;
    // A settings string of pairs: the word nonsense is skipped, and 0403:6001 repeats a configured
    // pair.
    store.Set(kUsbIdsGroup, kUsbIdsKey, "0403:6001, 1234:ABCD nonsense");
    PortEnumerationConfig config;
    config.libusbIds = {{0x0403, 0x6001}, {0x0483, 0x5740}};
    const PortEnumerator ports(store, config);
    // Configured pairs come first in their own order, then the settings pairs not already present.
    EXPECT_EQ(ports.LibusbIds(),
              (std::vector<UsbId>{{0x0403, 0x6001}, {0x0483, 0x5740}, {0x1234, 0xABCD}}));
}

}  // namespace
}  // namespace quillon
