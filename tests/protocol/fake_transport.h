#pragma once
// Test double: a link with a queue of bytes to receive and a record of what was written.

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/link.h"

namespace quillon::testing {

class FakeTransport final : public Link {
  public:
    explicit FakeTransport(LinkKind kind = LinkKind::Serial) : kind(kind) {}

    LinkKind Kind() const override { return kind; }
    std::string Device() const override { return "fake"; }
    size_t Read(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min(capacity, incoming.size());
        std::copy_n(incoming.begin(), n, buffer);
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(n));
        ++reads;
        return n;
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
    size_t reads = 0;              // Read calls
};

}  // namespace quillon::testing
