#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/port_text.h"
#include "platform/parse_number.h"

namespace quillon {
namespace {

struct Case {
    std::vector<std::string> args;
    int port;  // expected SelectedPort (starts at 3, the stored port)
    bool connect;
    std::string file;
    std::string devicePath;
};

TEST(CommandLine, FlagsAndPlainArguments) {
    const Case cases[] = {
        {{"-COM2"}, 2, true, "", ""},
        {{"/com:7"}, 7, true, "", ""},
        {{"-COM:12"}, 12, true, "", ""},
        {{"/com5"}, 5, true, "", ""},
        {{"-COM999"}, 999, true, "", ""},
        {{"-COMX"}, 3, true, "", ""},  // not a number: the stored port stays
        {{"-COM:/dev/ttyUSB0"}, 3, true, "", "/dev/ttyUSB0"},
        {{"fw.bin"}, 3, false, "fw.bin", ""},
        {{"a.bin", "b.bin"}, 3, false, "b.bin", ""},
        {{"/home/jane/fw.bin"}, 3, false, "/home/jane/fw.bin", ""},
        {{"/computer.bin"}, 3, false, "/computer.bin", ""},
        {{"-x", "-COM4", "fw.hex"}, 4, true, "fw.hex", ""},
        {{"-COM2", "-COM6"}, 6, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLineInfo info;
        int port = 3;
        for (const auto& a : c.args) ParseArgument(a, info, port);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(info.connectAtStart, c.connect);
        EXPECT_EQ(info.commandLineFile, c.file);
        EXPECT_EQ(info.commandLineFileGiven, !c.file.empty());
        EXPECT_EQ(info.devicePath, c.devicePath);
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(PortText, OneReadingForEveryWayAPortIsWritten) {
    using Kind = PortText::Kind;
    struct Case {
        const char* text;
        bool ok;
        Kind kind;
        int com;
        const char* detail;  // device or USB name
    };
    const Case cases[] = {
        {"COM5", true, Kind::Com, 5, ""},
        {"com12", true, Kind::Com, 12, ""},
        {"7", true, Kind::Com, 7, ""},
        {"/dev/ttyUSB0", true, Kind::Device, 0, "/dev/ttyUSB0"},
        {"COM:/dev/ttyACM1", true, Kind::Device, 0, "/dev/ttyACM1"},
        {"usb", true, Kind::Usb, 0, ""},
        {"USB:3", true, Kind::UsbNamed, 0, "USB_3"},
        {"sim", true, Kind::Simulator, 0, ""},
        {"COM0", false, Kind::Com, 0, ""},
        {"COM999", false, Kind::Com, 0, ""},  // 999 means USB in the settings
        {"COM5x", false, Kind::Com, 0, ""},
        {"COM-5", false, Kind::Com, 0, ""},
        {"COM+5", false, Kind::Com, 0, ""},
        {"COM 5", false, Kind::Com, 0, ""},
        {"usb:", false, Kind::Com, 0, ""},
        {"usb:x", false, Kind::Com, 0, ""},
        {"", false, Kind::Com, 0, ""},
        {"dev/ttyS0", false, Kind::Com, 0, ""},
        {"99999999999999999999", false, Kind::Com, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto port = ParsePortText(c.text);
        ASSERT_EQ(port.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(port->kind, c.kind);
        EXPECT_EQ(port->com, c.com);
        EXPECT_EQ(port->kind == Kind::UsbNamed ? port->usbName : port->device, c.detail);
    }
}

TEST(ParseNumber, WholeTextWithinBoundsOrNothing) {
    EXPECT_EQ(ParseNumber<int>("19200", 50, 4000000), 19200);
    EXPECT_EQ(ParseNumber<int>("-3", -5, 5), -3);
    for (const char* bad : {"", "+5", " 5", "5 ", "5x", "0x10", "49", "4000001", "1e3"})
        EXPECT_EQ(ParseNumber<int>(bad, 50, 4000000), std::nullopt) << bad;
    EXPECT_EQ(ParseNumber<uint32_t>("ff", 0, 0xFFFF, 16), 0xFFu);
    EXPECT_EQ(ReadLeadingDecimal("  +7x"), 7);
    EXPECT_EQ(ReadLeadingDecimal("x7"), std::nullopt);
}

}  // namespace
}  // namespace quillon
