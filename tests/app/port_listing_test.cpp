/*
 * Tests how one port is chosen from the listed ports. ChooseOnlyPort picks one when no name is
 * given, and FindPortByName resolves a by-id link name or a USB serial number to a port. Serial,
 * UsbReceiver and Adapter build ListedPort values by hand, with Adapter adding an identity that
 * carries a by-id link and a serial number. No real device is needed; the last test uses one
 * temporary symlink.
 */
#include "app/port_listing.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillon {
namespace {

// Dereferences the parse result, so the COM name must be one that ParsePortSelection accepts.
ListedPort Serial(const std::string& com, const std::string& device, bool usb) {
    return {*ParsePortSelection(com), device, com, "Serial", usb, {}};
}
ListedPort UsbReceiver(const std::string& name) {
    return {PortSelection::UsbReceiver(name), "/run/usb/" + name, name, "USB", true, {}};
}
// An adapter the system lists, with its link below `byId` and its USB serial number.
ListedPort Adapter(const std::string& com, const std::string& node, const std::string& link,
                   const std::string& serial) {
    ListedPort port = Serial(com, node, true);
    port.identity = {
        node, link.empty() ? "" : "/dev/serial/by-id/" + link, "0403", "6001", serial, "ftdi_sio"};
    return port;
}

// A port is chosen when it is the only one, or the only one on USB among several; a USB receiver
// counts as on USB. With no ports the problem says so. With several candidates it lists them, and
// only the USB ones when more than one is on USB.
TEST(OnlyPort, TheOnlyPortOnUsbOrTheOnlyPort) {
    const ListedPort builtIn = Serial("COM1", "/dev/ttyS0", false);
    const ListedPort builtIn2 = Serial("COM2", "/dev/ttyS1", false);
    const ListedPort adapter = Serial("COM3", "/dev/ttyUSB0", true);
    const ListedPort adapter2 = Serial("COM4", "/dev/ttyUSB1", true);
    const ListedPort receiver = UsbReceiver("USB_0");
    struct Case {
        std::vector<ListedPort> entries;
        std::optional<size_t> chosen;
        bool several;
        const char* says;
    };
    const Case cases[] = {
        {{builtIn}, 0, false, ""},
        {{builtIn, adapter}, 1, false, ""},  // the adapter is what was plugged in
        {{builtIn, builtIn2, receiver}, 2, false, ""},
        {{}, std::nullopt, false, "no serial port or USB receiver"},
        {{builtIn, builtIn2}, std::nullopt, true, "COM2  /dev/ttyS1"},
        {{builtIn, adapter, receiver}, std::nullopt, true, "ports on USB"},
        {{adapter, adapter2}, std::nullopt, true, "COM4  /dev/ttyUSB1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.size());
        const OnlyPort choice = ChooseOnlyPort(c.entries);
        EXPECT_EQ(choice.index, c.chosen);
        EXPECT_EQ(choice.several, c.several);
        // find on an empty expected text returns 0, so those cases check only that a chosen port
        // comes with no problem.
        EXPECT_NE(choice.problem.find(c.says), std::string::npos) << choice.problem;
        if (c.chosen) {
            EXPECT_TRUE(choice.problem.empty());
        }
    }
    // With several on USB, the built-in ports are not offered.
    EXPECT_EQ(ChooseOnlyPort({builtIn, adapter, receiver}).problem.find("COM1"), std::string::npos);
}

// A text matches a by-id link name or a serial number exactly, case included. A "serial:" prefix
// forces the serial-number reading, and an empty number after it is a problem of its own. The
// shared serial 1234 makes the bare number ambiguous and lists both ports, while COM5's by-id name
// still picks it. A plain device name, or one containing "..", finds nothing.
TEST(NamedPort, ByIdNameOrSerialNumberOfAListedPort) {
    const std::vector<ListedPort> ports = {
        Serial("COM1", "/dev/ttyS0", false),
        Adapter("COM3", "/dev/ttyUSB0", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "A50285BI"),
        Adapter("COM4", "/dev/ttyUSB1", "usb-Silicon_Labs_CP2102_0001-if00-port0", "0001"),
        // Two adapters whose maker gave every unit the same serial number.
        Adapter("COM5", "/dev/ttyUSB2", "usb-Twin_1234-if00-port0", "1234"),
        Adapter("COM6", "/dev/ttyUSB3", "", "1234"),
    };
    struct Case {
        const char* text;
        const char* port;  // the name of the port selected; "" for none
        bool several;
        const char* says;  // in the problem
    };
    const Case cases[] = {
        {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "COM3", false, ""},
        {"A50285BI", "COM3", false, ""},
        {"serial:0001", "COM4", false, ""},
        {"usb-Twin_1234-if00-port0", "COM5", false, ""},
        {"1234", "", true, "COM6  /dev/ttyUSB3"},
        {"1234", "", true, "COM5  /dev/ttyUSB2  usb-Twin_1234-if00-port0"},
        {"serial:A50285BI-if00-port0", "", false, "no port has the serial number"},
        {"a50285bi", "", false, "\"a50285bi\""},  // serial numbers are exact
        {"serial:", "", false, "needs the serial number"},
        {"ttyUSB0", "", false, "by-id name or serial number"},
        {"../ttyUSB0", "", false, "no port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const NamedPort named = FindPortByName(c.text, ports, "/dev/serial/by-id");
        EXPECT_EQ(named.port ? named.port->Name() : "", c.port);
        EXPECT_EQ(named.several, c.several);
        EXPECT_NE(named.problem.find(c.says), std::string::npos) << named.problem;
    }
}

// A name held by no listed port is still accepted when a link of that name exists in the by-id
// directory, and the selection is the link's own path, not its target. The link is removed before
// the asserts, so a failure leaves nothing behind.
TEST(NamedPort, ALinkTheListDoesNotHoldIsSelectedByItsPath) {
    const std::filesystem::path byId = ::testing::TempDir();
    const std::filesystem::path link = byId / "usb-Someone_Else-if00";
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/null", link);
    const NamedPort named = FindPortByName("usb-Someone_Else-if00", {}, byId);
    std::filesystem::remove(link);
    ASSERT_TRUE(named.port.has_value()) << named.problem;
    EXPECT_EQ(*named.port, PortSelection::DevicePath(link.string()));
}

}  // namespace
}  // namespace quillon
