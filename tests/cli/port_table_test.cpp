/*
 * Checks how a ListedPort is shown: PortText gives fixed-width text lines and PortJson gives a
 * QJsonObject. The first text line holds a "*" marker when the port is selected, the port's name,
 * its device and, if it fits, its description. Further lines give what the identity knows. "(no
 * access)" follows the description when the port may not be opened. Both forms leave out identity
 * fields that are empty.
 */
#include "cli/port_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillon::cli {
namespace {

TEST(PortText, KeepsTo80ColumnsAndShowsWhatThePortIs) {
    // The identity list reads as device, by-id path, vendor id, product id, serial and driver, as
    // the PortJson test below confirms for the last five.
    ListedPort adapter{
        PortSelection::ComPort(3),
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
        "FTDI FT232R USB UART on /dev/ttyUSB0 (COM3)",
        "FTDI FT232R USB UART",
        true,
        {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "0403",
         "6001", "A50285BI", "ftdi_sio"}};
    ListedPort wordy = adapter;
    // "  COM3    /dev/ttyUSB0  " is 24 columns, and adding 57 would make 81. The description
    // therefore goes on its own line: 10 indent + 57 + 13 for "  (no access)" = 80.
    wordy.description = std::string(57, 'x');  // moves to a line of its own
    // An empty identity gives no vendor, driver or by-id lines, only the description on its second
    // line.
    ListedPort receiver{PortSelection::UsbReceiver("USB_0"),
                        "/run/user/1000/quillon/{A4FFC924-7E5A-4E1F-9B01-359C713EEA77}/bench",
                        "USB_0",
                        "USB",
                        true,
                        {}};
    struct Case {
        const ListedPort* port;
        bool selected;
        bool mayOpen;
        std::string expected;
    };
    const Case cases[] = {
        {&adapter, true, true,
         "* COM3    /dev/ttyUSB0  FTDI FT232R USB UART\n"
         "          0403:6001  driver ftdi_sio  serial A50285BI\n"
         "          by-id usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"},
        {&wordy, false, false,
         "  COM3    /dev/ttyUSB0\n"
         "          " +
             std::string(57, 'x') +
             "  (no access)\n"
             "          0403:6001  driver ftdi_sio  serial A50285BI\n"
             "          by-id usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"},
        {&receiver, false, true,
         "  USB_0   /run/user/1000/quillon/{A4FFC924-7E5A-4E1F-9B01-359C713EEA77}/bench\n"
         "          USB\n"},
    };
    for (const Case& c : cases) {
        const std::string text = PortText(*c.port, c.selected, c.mayOpen);
        EXPECT_EQ(text, c.expected);
        std::istringstream lines(text);
        // Beyond the exact text, every line must stay within kPortTextWidth.
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), kPortTextWidth);
    }
}

TEST(PortJson, IdentityFieldsOnlyWhereKnown) {
    ListedPort uart{
        PortSelection::ComPort(1), "/dev/ttyS0", "Communications Port on /dev/ttyS0 (COM1)",
        "Communications Port",     false,        {"/dev/ttyS0", "", "", "", "", "serial8250"}};
    QJsonObject json = PortJson(uart, false, true);
    EXPECT_EQ(json.value("driver").toString(), "serial8250");
    // Empty identity strings leave their keys out, rather than writing empty values.
    for (const char* absent : {"by_id", "vid", "pid", "serial"})
        EXPECT_FALSE(json.contains(absent)) << absent;
    uart.identity = {"/dev/ttyUSB0", "/dev/serial/by-id/x", "0403", "6001", "A5", "ftdi_sio"};
    json = PortJson(uart, true, true);
    EXPECT_EQ(json.value("by_id").toString(), "/dev/serial/by-id/x");
    EXPECT_EQ(json.value("vid").toString(), "0403");
    EXPECT_EQ(json.value("pid").toString(), "6001");
    EXPECT_EQ(json.value("serial").toString(), "A5");
    EXPECT_TRUE(json.value("selected").toBool());
}

}  // namespace
}  // namespace quillon::cli
