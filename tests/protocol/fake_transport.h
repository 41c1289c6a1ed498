#pragma once
// Test double: a link with a queue of bytes to receive and a record of what was written.

#include <deque>
#include <vector>

#include "platform/link.h"

namespace quillon::testing {

class FakeTransport final : public Link {
  public:
    explicit FakeTransport(LinkKind kind = LinkKind::Serial) : kind(kind) {}

    LinkKind Kind() const override { return kind; }
    std::string Device() const override { return "fake"; }
    bool ReadByte(uint8_t& byte) override {
        if (incoming.empty()) return false;
        byte = incoming.front();
        incoming.pop_front();
        ++reads;
        return true;
    }
    // Serial-like links hand over up to `budget` per notification, USB-like ones what the
    // notification counted.
    uint32_t ReceiveBudget(uint32_t notified) const override {
        return kind == LinkKind::Usb ? notified : budget;
    }
    void ExpectReceive(size_t count) override { expected.push_back(count); }
    bool Write(const uint8_t* bytes, size_t count) override {
        writes.emplace_back(bytes, bytes + count);
        return acceptWrites;
    }
    void FlushReceive() override { incoming.clear(); }
    bool DrainTransmit(std::chrono::milliseconds) override { return true; }
    bool TestRate(uint32_t) override { return kind == LinkKind::Serial; }
    bool SetRate(uint32_t) override { return false; }
    void Close() override {}

    void Receive(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }

    LinkKind kind;
    uint32_t budget = 64000;
    bool acceptWrites = true;
    std::deque<uint8_t> incoming;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<size_t> expected;  // each ExpectReceive, in order
    size_t reads = 0;
};

}  // namespace quillon::testing
