#pragma once
// Byte strings for tests, written as the hex text a person reads.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

inline Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace quillon::testing
