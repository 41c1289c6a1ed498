#pragma once
// Test double: a transport with a queue of bytes to receive and a record of what was written.

#include <deque>
#include <vector>

#include "protocol/loader_link.h"

namespace quillon::testing {

class FakeTransport final : public LinkTransport {
  public:
    bool ReadByte(uint8_t& byte) override {
        if (incoming.empty()) return false;
        byte = incoming.front();
        incoming.pop_front();
        ++reads;
        return true;
    }
    void Write(const uint8_t* bytes, size_t count) override {
        writes.emplace_back(bytes, bytes + count);
    }
    void Receive(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }

    std::deque<uint8_t> incoming;
    std::vector<std::vector<uint8_t>> writes;
    size_t reads = 0;
};

}  // namespace quillon::testing
