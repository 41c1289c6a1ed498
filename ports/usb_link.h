#pragma once
// A USB receiver as the open link: one UsbPort per connection.

#include <memory>

#include "platform/link.h"
#include "ports/usb_port.h"

namespace quillon {

class UsbLink final : public Link {
  public:
    // The writer may hold one chunk it has taken off the queue but not yet written.
    static constexpr std::chrono::milliseconds kWriterGrace{300};

    UsbLink(std::unique_ptr<UsbPort> port, std::string device)
        : port_(std::move(port)), device_(std::move(device)) {}
    ~UsbLink() override { Close(); }

    LinkKind Kind() const override { return LinkKind::Usb; }
    std::string Device() const override { return device_; }
    size_t Read(uint8_t* buffer, size_t capacity) override;
    // The reader tells in each notification how many bytes it queued.
    uint32_t ReceiveBudget(uint32_t notified) const override { return notified; }
    bool Write(const uint8_t* bytes, size_t count) override;
    LinkError WriteFailure() const override { return port_ ? port_->WriteFailure() : LinkError{}; }
    // The pipes keep no backlog of their own worth discarding.
    void FlushReceive() override {}
    bool DrainTransmit(std::chrono::milliseconds limit) override;
    // A USB receiver has no line rate.
    bool TestRate(uint32_t) override { return false; }
    bool SetRate(uint32_t) override { return false; }
    void Close() override {
        if (port_) port_->Close();
    }

    UsbPort& Port() { return *port_; }

  private:
    std::unique_ptr<UsbPort> port_;
    std::string device_;
};

}  // namespace quillon
