#pragma once
// The protocol's side of the open link: received bytes become events (DispatchReceived), and
// every command goes out through one send path (SendToReceiver) that keeps the statistics.
// The application object owns one and wires it to the transports and windows.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/message.h"
#include "protocol/comm_stats.h"
#include "protocol/packet_framer.h"

namespace quillon {

// One open transport as the protocol sees it. UI thread only.
class LinkTransport {
  public:
    virtual ~LinkTransport() = default;
    // Takes one received byte; false when none is waiting (or the transport failed).
    virtual bool ReadByte(uint8_t& byte) = 0;
    // Writes (serial) or queues (USB) the bytes; failures are the transport's to report.
    virtual void Write(const uint8_t* bytes, size_t count) = 0;
};

class CLoaderLink {
  public:
    // At most this many bytes are handled per serial notification; the rest wait for the next.
    static constexpr uint32_t kSerialBytesPerNotification = 64000;

    CLoaderLink(CommStats& stats, const TickSource& ticks, MessageTarget& mainFrame)
        : stats_(stats), ticks_(ticks), mainFrame_(mainFrame), framer_(stats) {}

    // Wiring, done by the application object.
    void SetSerialTransport(LinkTransport* transport) { serial_ = transport; }
    void SetUsbTransport(LinkTransport* transport) { usb_ = transport; }
    void SetSerialOpen(bool open) { serialOpen_ = open; }
    void SetUsbOpen(bool open) { usbOpen_ = open; }
    void SetUsbSelected(bool selected) { usbSelected_ = selected; }
    // The programming view registers itself; nullptr unregisters.
    void RegisterView(MessageTarget* view) { view_ = view; }
    MessageTarget* View() const { return view_; }
    // Tells ResetFramer(true) whether a procedure runs; without it the procedure counts as idle.
    void SetProcedureIdleQuery(std::function<bool()> isIdle) { isIdle_ = std::move(isIdle); }

    bool SerialOpen() const { return serialOpen_; }
    bool UsbOpen() const { return usbOpen_; }
    bool UsbSelected() const { return usbSelected_; }

    // On from "$JBOOT\r" until the view sees the loader announce itself.
    void SetResync(bool on) { resync_ = on; }
    bool Resync() const { return resync_; }
    // While the flash-repair script is sent, serial bytes received are thrown away.
    void SetFlashRepair(bool on) { flashRepair_ = on; }
    bool FlashRepair() const { return flashRepair_; }

    // Tick of the last dispatch that found a transport open; 0 = none pending. The main frame's
    // watchdog reads and clears it.
    Tick LastReceiveTick() const { return lastReceiveTick_; }
    void ClearLastReceiveTick() { lastReceiveTick_ = 0; }

    // Answers a transport's notification: `count` is the USB reader's byte count; the serial
    // path passes 0.
    void DispatchReceived(uint32_t count);

    // Forgets a partial packet; with `onlyWhenIdle`, only when a view exists and no procedure runs.
    void ResetFramer(bool onlyWhenIdle);

    // The one send path: counts, stamps and writes through the selected transport.
    void SendToReceiver(const uint8_t* bytes, size_t count);

    CommStats& Stats() { return stats_; }
    const CPacketFramer& Framer() const { return framer_; }

  private:
    void Deliver();

    CommStats& stats_;
    const TickSource& ticks_;
    MessageTarget& mainFrame_;
    CPacketFramer framer_;
    MessageTarget* view_ = nullptr;
    LinkTransport* serial_ = nullptr;
    LinkTransport* usb_ = nullptr;
    std::function<bool()> isIdle_;
    Tick lastReceiveTick_ = 0;
    bool serialOpen_ = false;
    bool usbOpen_ = false;
    bool usbSelected_ = false;
    bool resync_ = false;
    bool flashRepair_ = false;
};

}  // namespace quillon
