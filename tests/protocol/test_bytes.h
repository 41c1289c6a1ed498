#pragma once
// Small helpers for writing packets in tests as the hex text a person reads.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/loader_packet.h"

namespace quillon::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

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
