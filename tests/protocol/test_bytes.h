#pragma once
// Packets as a receiver sends them, for tests of every layer above the protocol.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/bytes.h"
#include "protocol/loader_packet.h"

namespace quillon::testing {

inline Bytes ReceiverPacket(uint8_t type, uint8_t value = 0, uint16_t word = 0) {
    Bytes out(packet::kShortLength);
    BuildReceiverPacket(out.data(), type, value, word);
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace quillon::testing
