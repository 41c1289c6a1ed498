#pragma once
// The protocol's side of the open link: received bytes become typed replies (DispatchReceived),
// handed by direct calls to the main frame and then to the registered session, and every command
// goes out through one send path (SendToReceiver) that keeps the statistics. The application
// object owns one and wires it to the transports and windows. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/link.h"
#include "protocol/comm_stats.h"
#include "protocol/packet_framer.h"
#include "protocol/packet_trace.h"
#include "protocol/reply.h"

namespace quillon {

// Who hears what the link reads and sends. A listener may send, reset the framer or close the
// link from inside a call; it must not destroy the link.
class LinkListener {
  public:
    virtual ~LinkListener() = default;
    // A reply, in the order read. The main frame hears it before the session.
    virtual void OnReply(const Reply& reply) = 0;
    // The statistics changed (a send, a reply).
    virtual void OnStatisticsChanged() {}
    // A send found the link open but could not write: the link is dead. Called inside the send.
    virtual void OnSendFailed() {}
};

class LoaderLink {
  public:
    LoaderLink(CommStats& stats, const TickSource& ticks)
        : stats_(stats), ticks_(ticks), framer_(stats) {}

    // The main frame: hears every reply and every failed send; nullptr: none.
    void SetMainFrame(LinkListener* frame) { frame_ = frame; }

    // The open link, set by the application object; nullptr while none is open.
    void SetLink(Link* link) {
        link_ = link;
        rateRequestsOpen_ = 0;
    }
    Link* OpenLink() const { return link_; }
    bool IsOpen() const { return link_ != nullptr; }
    // The programming session registers itself; nullptr unregisters. Replies are handed over only
    // while one is registered.
    void RegisterView(LinkListener* view) { view_ = view; }
    LinkListener* View() const { return view_; }
    // Tells ResetFramer(true) whether a procedure runs; without it the procedure counts as idle.
    void SetProcedureIdleQuery(std::function<bool()> isIdle) { isIdle_ = std::move(isIdle); }
    // Whether the registered view's procedure is idle (true without a view or a query).
    bool RegisteredViewIdle() const { return !isIdle_ || isIdle_(); }
    // Sends that found a link open but could not write.
    uint32_t SendFailures() const { return sendFailures_; }
    // Every send that found a link open, since this object was made; never reset. Replies carry
    // the count at the moment their bytes were read (Reply::sendsBeforeRead).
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

    // Answers a transport's notification: `count` is the byte count it carried (0: none). Reads
    // what waits in chunks and hands over each reply as its last byte is framed. A call made
    // from inside a listener's (a message box's own event loop) is taken up by the running one.
    void DispatchReceived(uint32_t count);

    // Forgets a partial packet; with `onlyWhenIdle`, only when a view exists and no procedure runs.
    void ResetFramer(bool onlyWhenIdle);

    // The one send path: counts, stamps and writes through the open link. False when no link
    // is open or the link could not take the bytes.
    bool SendToReceiver(const uint8_t* bytes, size_t count);

    CommStats& Stats() { return stats_; }
    const PacketFramer& Framer() const { return framer_; }

  private:
    // Bytes taken from the link per read call.
    static constexpr size_t kReadChunk = 4096;

    // Hands the framer's reply (read when `sends` sends had been made) to the listeners.
    void Deliver(uint64_t sends);
    // One pass over what waits: false when the link closed meanwhile.
    bool ReadWaiting(uint32_t count);
    // The byte just fed to the framer, for the trace: a packet it ended is told at once.
    void TraceReceived(uint8_t byte, bool accepted);
    // The first `count` bytes held for the trace made no packet.
    void TraceNoise(size_t count);

    CommStats& stats_;
    const TickSource& ticks_;
    PacketFramer framer_;
    LinkListener* frame_ = nullptr;
    LinkListener* view_ = nullptr;
    Link* link_ = nullptr;
    uint32_t sendFailures_ = 0;
    uint64_t sends_ = 0;
    std::function<bool()> isIdle_;
    Tick lastReceiveTick_ = 0;
    bool resync_ = false;
    bool flashRepair_ = false;
    uint32_t rateRequestsOpen_ = 0;  // rate requests sent on this link, not yet confirmed
    bool dispatching_ = false;  // DispatchReceived runs
    bool again_ = false;        // it was asked again meanwhile
    uint32_t againCount_ = 0;   // the counts those calls carried
    PacketTrace* trace_ = nullptr;
    std::vector<uint8_t> traceHeld_;  // received, not yet told to the trace
};

}  // namespace quillon
