#pragma once
// The protocol's side of the open link: received bytes become events (DispatchReceived), and
// every command goes out through one send path (SendToReceiver) that keeps the statistics.
// The application object owns one and wires it to the transports and windows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/link.h"
#include "platform/message.h"
#include "protocol/comm_stats.h"
#include "protocol/packet_framer.h"
#include "protocol/packet_trace.h"

namespace quillon {

class CLoaderLink {
  public:
    CLoaderLink(CommStats& stats, const TickSource& ticks, MessageTarget& mainFrame)
        : stats_(stats), ticks_(ticks), mainFrame_(mainFrame), framer_(stats) {}

    // The open link, set by the application object; nullptr while none is open.
    void SetLink(Link* link) { link_ = link; }
    Link* OpenLink() const { return link_; }
    bool IsOpen() const { return link_ != nullptr; }
    // The programming view registers itself; nullptr unregisters.
    void RegisterView(MessageTarget* view) { view_ = view; }
    MessageTarget* View() const { return view_; }
    // Tells ResetFramer(true) whether a procedure runs; without it the procedure counts as idle.
    void SetProcedureIdleQuery(std::function<bool()> isIdle) { isIdle_ = std::move(isIdle); }
    // Whether the registered view's procedure is idle (true without a view or a query).
    bool RegisteredViewIdle() const { return !isIdle_ || isIdle_(); }
    // Sends that found a link open but could not write.
    uint32_t SendFailures() const { return sendFailures_; }
    // Every send that found a link open, since this object was made; never reset. Events carry
    // the count at the moment their bytes were read (Message::sendsBeforeRead).
    uint64_t SendCount() const { return sends_; }
    // Every send that went out and every byte received go to `trace`; nullptr (the default)
    // traces nothing. Bytes held for the trace before are told to the old one as noise.
    void SetTrace(PacketTrace* trace);

    // On from "$JBOOT\r" until the view sees the loader announce itself.
    void SetResync(bool on) { resync_ = on; }
    bool Resync() const { return resync_; }
    // While the flash-repair script is sent, bytes received on a serial link are thrown away.
    void SetFlashRepair(bool on) { flashRepair_ = on; }
    bool FlashRepair() const { return flashRepair_; }

    // Tick of the last dispatch that found a transport open; 0 = none pending. The main frame's
    // watchdog reads and clears it.
    Tick LastReceiveTick() const { return lastReceiveTick_; }
    void ClearLastReceiveTick() { lastReceiveTick_ = 0; }

    // Answers a transport's notification: `count` is the byte count it carried (0: none).
    void DispatchReceived(uint32_t count);

    // Forgets a partial packet; with `onlyWhenIdle`, only when a view exists and no procedure runs.
    void ResetFramer(bool onlyWhenIdle);

    // The one send path: counts, stamps and writes through the open link. False when no link
    // is open or the link could not take the bytes.
    bool SendToReceiver(const uint8_t* bytes, size_t count);

    CommStats& Stats() { return stats_; }
    const CPacketFramer& Framer() const { return framer_; }

  private:
    void Deliver();
    // The byte just fed to the framer, for the trace: a packet it ended is told at once.
    void TraceReceived(uint8_t byte, bool accepted);
    // The first `count` bytes held for the trace made no packet.
    void TraceNoise(size_t count);

    CommStats& stats_;
    const TickSource& ticks_;
    MessageTarget& mainFrame_;
    CPacketFramer framer_;
    MessageTarget* view_ = nullptr;
    Link* link_ = nullptr;
    uint32_t sendFailures_ = 0;
    uint64_t sends_ = 0;
    std::function<bool()> isIdle_;
    Tick lastReceiveTick_ = 0;
    bool resync_ = false;
    bool flashRepair_ = false;
    PacketTrace* trace_ = nullptr;
    std::vector<uint8_t> traceHeld_;  // received, not yet told to the trace
};

}  // namespace quillon
