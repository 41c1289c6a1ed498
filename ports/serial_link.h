#pragma once
// The serial port as the open link. The application owns the SerialPort (its line settings
// outlive one connection); this adapter is what the protocol and the procedures see.

#include <algorithm>

#include "platform/link.h"
#include "ports/serial_port.h"

namespace quillon {

class SerialLink final : public Link {
  public:
    // At most this many bytes are handled per notification; the rest wait for the next, so a
    // flood of noise cannot keep the UI thread from everything else.
    static constexpr uint32_t kBytesPerNotification = 64000;

    explicit SerialLink(SerialPort& port) : port_(port) {}

    LinkKind Kind() const override { return LinkKind::Serial; }
    std::string Device() const override { return port_.DevicePath(); }
    [[gnu::hot]] size_t Read(uint8_t* buffer, size_t capacity) override {
        const int read = port_.Read(
            buffer, static_cast<int>(std::min<size_t>(capacity, SerialPort::kBufferSize)));
        return static_cast<size_t>(std::max(read, 0));
    }
    [[gnu::hot]] uint32_t ReceiveBudget(uint32_t) const override { return kBytesPerNotification; }
    [[gnu::hot]] void ExpectReceive(size_t count) override {
        port_.ExpectBytes(static_cast<int>(std::min<size_t>(count, SerialPort::kMostExpected)));
    }
    bool Write(const uint8_t* bytes, size_t count) override;
    LinkError WriteFailure() const override { return port_.WriteFailure(); }
    void FlushReceive() override { port_.FlushReceive(); }
    bool DrainTransmit(std::chrono::milliseconds limit) override {
        return port_.DrainTransmit(limit);
    }
    bool TestRate(uint32_t rate) override { return port_.TestBaudRate(rate); }
    bool SetRate(uint32_t rate) override;
    void Close() override { port_.Close(); }

  private:
    SerialPort& port_;
};

}  // namespace quillon
