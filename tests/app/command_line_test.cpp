#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/port_selection.h"
#include "platform/parse_number.h"

namespace quillon {
namespace {

struct Case {
    std::vector<std::string> args;
    std::string port;  // the named port's own name; empty: none named (the stored one stays)
    bool connect;
    std::string file;
};

TEST(CommandLine, FlagsAndPlainArguments) {
    const Case cases[] = {
        {{"-COM2"}, "COM2", true, ""},
        {{"/com:7"}, "COM7", true, ""},
        {{"-COM:12"}, "COM12", true, ""},
        {{"/com5"}, "COM5", true, ""},
        {{"-COM7x"}, "COM7", true, ""},
        {{"-COM999"}, "usb", true, ""},  // what stored settings have always meant by 999
        {{"-COM0"}, "", true, ""},
        {{"-COMX"}, "", true, ""},  // not a number: the stored port stays
        {{"-COM:/dev/ttyUSB0"}, "/dev/ttyUSB0", true, ""},
        {{"fw.bin"}, "", false, "fw.bin"},
        {{"a.bin", "b.bin"}, "", false, "b.bin"},
        {{"/home/jane/fw.bin"}, "", false, "/home/jane/fw.bin"},
        {{"/computer.bin"}, "", false, "/computer.bin"},
        {{"-x", "-COM4", "fw.hex"}, "COM4", true, "fw.hex"},
        {{"-COM2", "-COM6"}, "COM6", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLineInfo info;
        for (const auto& a : c.args) ParseArgument(a, info);
        EXPECT_EQ(info.port ? info.port->Name() : std::string(), c.port);
        EXPECT_EQ(info.connectAtStart, c.connect);
        EXPECT_EQ(info.commandLineFile, c.file);
        EXPECT_EQ(info.commandLineFileGiven, !c.file.empty());
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(PortSelection, OneReadingForEveryWayAPortIsWritten) {
    // Each text and the name of the port it selects ("" for none); a name reads back as itself.
    const std::pair<const char*, const char*> cases[] = {
        {"COM5", "COM5"},
        {"com12", "COM12"},
        {"7", "COM7"},
        {"COM998", "COM998"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COM:/dev/ttyACM1", "/dev/ttyACM1"},
        {"usb", "usb"},
        {"USB:3", "usb:USB_3"},
        {"usb:0", "usb:USB_0"},  // the first receiver listed
        {"usb:USB_2", "usb:USB_2"},
        {"sim", "sim"},
        {"COM0", ""},
        {"COM999", ""},  // no serial port: 999 has always stood for USB in stored settings
        {"COM5x", ""},
        {"COM-5", ""},
        {"COM+5", ""},
        {"COM 5", ""},
        {"usb:", ""},
        {"usb:x", ""},
        {"usb:USB_", ""},
        {"", ""},
        {"dev/ttyS0", ""},
        {"99999999999999999999", ""},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        const auto port = ParsePortSelection(text);
        ASSERT_EQ(port.has_value(), *name != '\0');
        if (!port) continue;
        EXPECT_EQ(port->Name(), name);
        EXPECT_EQ(ParsePortSelection(port->Name()), port);
    }
    EXPECT_EQ(ParsePortSelection("COM5")->com, 5);
    EXPECT_EQ(ParsePortSelection("usb:3")->usbName, "USB_3");
    EXPECT_EQ(ParsePortSelection("/dev/ttyS1")->device, "/dev/ttyS1");
    // Relative to where it was written, kept as the path it is from anywhere.
    const std::filesystem::path here = std::filesystem::current_path();
    EXPECT_EQ(ParsePortSelection("./rx")->device, (here / "rx").string());
    EXPECT_EQ(ParsePortSelection("COM:../sim/rx")->device,
              (here.parent_path() / "sim" / "rx").string());
    EXPECT_EQ(ParsePortSelection(ParsePortSelection("./rx")->Name()), ParsePortSelection("./rx"));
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
