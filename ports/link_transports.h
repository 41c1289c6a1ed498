#pragma once
// The transports as the protocol's LinkTransport sees them; the application wires these into
// CLoaderLink.

#include <algorithm>
#include <climits>

#include "ports/comm_dev.h"
#include "ports/usb_port.h"
#include "protocol/loader_link.h"

namespace quillon {

class SerialLinkTransport final : public LinkTransport {
  public:
    explicit SerialLinkTransport(CCommDev2& port) : port_(port) {}
    bool ReadByte(uint8_t& byte) override { return port_.Read(&byte, 1) == 1; }
    void Write(const uint8_t* bytes, size_t count) override {
        port_.Write(bytes, static_cast<int>(std::min<size_t>(count, INT_MAX)));
    }

  private:
    CCommDev2& port_;
};

// Follows whichever CUsbPort is current: the application creates one per connection.
class UsbLinkTransport final : public LinkTransport {
  public:
    void SetPort(CUsbPort* port) { port_ = port; }
    bool ReadByte(uint8_t& byte) override {
        const int value = port_ != nullptr ? port_->ReadByte() : CUsbPort::kShort;
        if (value < 0) return false;
        byte = static_cast<uint8_t>(value);
        return true;
    }
    void Write(const uint8_t* bytes, size_t count) override {
        if (port_ != nullptr)
            port_->Write(reinterpret_cast<const char*>(bytes),
                         static_cast<int>(std::min<size_t>(count, INT_MAX)));
    }

  private:
    CUsbPort* port_ = nullptr;
};

}  // namespace quillon
