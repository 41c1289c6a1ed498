/*
 * Adapts a UsbPort to the Link interface. Reads are clamped to the port's receive capacity, writes
 * go in int-sized pieces, and draining polls the port's transmit queue.
 */
#include "ports/usb_link.h"

#include <algorithm>
#include <climits>
#include <thread>

namespace quillon {

size_t UsbLink::Read(uint8_t* buffer, size_t capacity) {
    return static_cast<size_t>(port_->Read(
        buffer, static_cast<int>(std::min<size_t>(capacity, UsbPort::kReceiveCapacity))));
}

bool UsbLink::Write(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        // UsbPort::Write takes an int, so larger counts are split; a refused piece stops the rest
        // and returns false.
        const size_t part = std::min<size_t>(count, INT_MAX);
        if (!port_->Write(reinterpret_cast<const char*>(bytes), static_cast<int>(part)))
            return false;
        bytes += part;
        count -= part;
    }
    return true;
}

bool UsbLink::DrainTransmit(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kPoll{2};
    const auto end = Clock::now() + limit;
    // Polling also stops when the port disconnects; the final queue check then decides the result.
    while (port_->QueuedForTransmit() > 0 && port_->Connected()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kPoll);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Waits up to kWriterGrace more, or less if the limit is nearly spent. For example, a 1000 ms
    // limit with 100 ms used waits 300 ms, and one with 900 ms used waits 100 ms.
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), kWriterGrace));
    return port_->QueuedForTransmit() == 0;
}

}  // namespace quillon
