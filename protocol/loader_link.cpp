#include "protocol/loader_link.h"

#include "protocol/events.h"

namespace quillon {

void CLoaderLink::DispatchReceived(uint32_t count) {
    if (link_ == nullptr) return;
    lastReceiveTick_ = ticks_.GetTickCount();

    // The receiver echoes the script's lines while it runs; none of it is a packet.
    if (flashRepair_ && link_->Kind() == LinkKind::Serial) {
        uint8_t discard;
        while (link_->ReadByte(discard)) {
        }
        return;
    }

    const uint32_t limit = link_->ReceiveBudget(count);
    for (uint32_t i = 0; i < limit; ++i) {
        uint8_t byte;
        if (!link_->ReadByte(byte)) break;
        if (!framer_.Feed(byte, resync_)) continue;
        if (view_ == nullptr) continue;
        Deliver();
    }
}

void CLoaderLink::Deliver() {
    view_->Post({WM_LDR_STATS, 0, 0});
    stats_.RecordResponse(ticks_.GetTickCount());

    const uint16_t word = framer_.ErrorWord();
    if (word != 0) {
        ++stats_.errors;
        mainFrame_.Post({WM_LDR_ERROR, word, 0});
    }

    const uint32_t event = framer_.Event();
    const Message toView{event, word, framer_.ViewParam()};
    switch (event) {
        case WM_LDR_BAUD_CHANGED:
            // The local port must run at the new rate before anything else happens.
            mainFrame_.Send({event, static_cast<uintptr_t>(framer_.ViewParam()), 0});
            view_->Post(toView);
            return;
        case WM_LDR_BOOT_VERSION:
            view_->Post(toView);
            mainFrame_.Post({event, static_cast<uintptr_t>(framer_.Value()), 0});
            return;
        default:
            view_->Post(toView);
            mainFrame_.Post({event, 0, 0});
            return;
    }
}

void CLoaderLink::ResetFramer(bool onlyWhenIdle) {
    if (onlyWhenIdle) {
        const bool idle = !isIdle_ || isIdle_();
        if (view_ == nullptr || !idle) return;
    }
    framer_.Reset();
}

bool CLoaderLink::SendToReceiver(const uint8_t* bytes, size_t count) {
    if (link_ == nullptr) return false;
    ++stats_.messagesSent;
    stats_.lastSendTick = ticks_.GetTickCount();
    const bool written = link_->Write(bytes, count);
    if (view_ != nullptr) view_->Post({WM_LDR_STATS, 0, 0});
    // Bytes that did not go out must not pass unnoticed: the main frame ends the link.
    if (!written) {
        ++sendFailures_;
        mainFrame_.Post({WM_LDR_SEND_FAILED, 0, 0});
    }
    return written;
}

}  // namespace quillon
