/*
 * Implements the serial link's writing and rate change on the shared SerialPort: writes go out in
 * parts an int length can hold, and a new rate is stored, handshakes cleared and the settings
 * applied.
 */
#include "ports/serial_link.h"

#include <algorithm>
#include <climits>

namespace quillon {

[[gnu::hot]] bool SerialLink::Write(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        // SerialPort::Write takes an int length, so each part is at most INT_MAX bytes.
        const size_t part = std::min<size_t>(count, INT_MAX);
        if (!port_.Write(bytes, static_cast<int>(part))) return false;
        bytes += part;
        count -= part;
    }
    return true;
}

bool SerialLink::SetRate(uint32_t rate) {
    if (!port_.IsOpen() || rate == port_.LineSettings().baudRate) return false;
    port_.LineSettings().baudRate = rate;
    port_.ClearHandshake();
    port_.ApplyLineSettings();
    return true;
}

}  // namespace quillon
