#pragma once
// quillon-cli ports: one port as lines of text for a terminal, or as one JSON object.

#include <QJsonObject>
#include <string>

#include "app/port_listing.h"

namespace quillon::cli {

// The width the text keeps to, but for a by-id name longer than the line has room for.
inline constexpr size_t kPortTextWidth = 80;

// "* COM3    /dev/ttyUSB0  FTDI FT232R USB UART", then, indented, the USB ids, driver and
// serial number ("0403:6001  driver ftdi_sio  serial A50285BI"), and the by-id name (which
// --port takes). Every line ends in "\n".
std::string PortText(const ListedPort& port, bool selected, bool mayOpen);

// The "port" event: the port, its device, names, whether selected and openable, and where known
// "by_id" (the link's path), "vid", "pid" (four lower-case hex digits), "serial", "driver".
QJsonObject PortJson(const ListedPort& port, bool selected, bool mayOpen);

}  // namespace quillon::cli
