#include "app/port_listing.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

ListedPort Serial(const std::string& com, const std::string& device, bool usb) {
    return {*ParsePortSelection(com), device, com, "Serial", usb};
}
ListedPort UsbReceiver(const std::string& name) {
    return {PortSelection::UsbReceiver(name), "/run/usb/" + name, name, "USB", true};
}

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
        EXPECT_NE(choice.problem.find(c.says), std::string::npos) << choice.problem;
        if (c.chosen) {
            EXPECT_TRUE(choice.problem.empty());
        }
    }
    // With several on USB, the built-in ports are not offered.
    EXPECT_EQ(ChooseOnlyPort({builtIn, adapter, receiver}).problem.find("COM1"), std::string::npos);
}

}  // namespace
}  // namespace quillon
