#include "protocol/loader_link.h"

#include <algorithm>

#include "protocol/events.h"
#include "protocol/loader_packet.h"

namespace quillon {

void CLoaderLink::DispatchReceived(uint32_t count) {
    if (link_ == nullptr) return;
    lastReceiveTick_ = ticks_.GetTickCount();

    // The receiver echoes the script's lines while it runs; none of it is a packet.
    if (flashRepair_ && link_->Kind() == LinkKind::Serial) {
        uint8_t discard;
        std::vector<uint8_t> discarded;
        while (link_->ReadByte(discard)) {
            if (trace_ != nullptr) discarded.push_back(discard);
        }
        if (!discarded.empty()) {
            trace_->Received(TraceKind::Discarded, discarded.data(), discarded.size(), nullptr);
        }
        return;
    }

    const uint32_t limit = link_->ReceiveBudget(count);
    for (uint32_t i = 0; i < limit; ++i) {
        uint8_t byte;
        if (!link_->ReadByte(byte)) break;
        const bool accepted = framer_.Feed(byte, resync_);
        if (trace_ != nullptr) TraceReceived(byte, accepted);
        if (!accepted) continue;
        if (view_ == nullptr) continue;
        Deliver();
    }
    // Nothing happens before the packet begun (or the next one) is complete: the link need not
    // wake us for fewer bytes.
    if (link_ != nullptr) link_->ExpectReceive(packet::kShortLength - framer_.Held());
    // Bytes that no packet took are told now; a partial packet waits for the rest of its bytes.
    if (trace_ != nullptr) {
        TraceNoise(traceHeld_.size() - std::min<size_t>(traceHeld_.size(), framer_.Held()));
    }
}

void CLoaderLink::SetTrace(PacketTrace* trace) {
    if (trace_ != nullptr) TraceNoise(traceHeld_.size());
    traceHeld_.clear();
    trace_ = trace;
}

void CLoaderLink::TraceReceived(uint8_t byte, bool accepted) {
    traceHeld_.push_back(byte);
    const size_t length = framer_.EndedLength();
    if (length == 0) return;
    // The packet's bytes come from the framer: a trace set mid-packet holds only their tail.
    TraceNoise(traceHeld_.size() - std::min(traceHeld_.size(), length));
    PacketReading reading;
    reading.accepted = accepted;
    if (accepted) {
        reading.event = framer_.Event();
        reading.value = framer_.Value();
        reading.errorWord = framer_.ErrorWord();
    }
    trace_->Received(TraceKind::Packet, framer_.EndedPacket(), length, &reading);
    traceHeld_.clear();
}

void CLoaderLink::TraceNoise(size_t count) {
    if (count == 0) return;
    trace_->Received(TraceKind::Noise, traceHeld_.data(), count, nullptr);
    traceHeld_.erase(traceHeld_.begin(), traceHeld_.begin() + static_cast<ptrdiff_t>(count));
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
    const Message toView{event, word, framer_.ViewParam(), sends_};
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
    if (trace_ != nullptr) TraceNoise(traceHeld_.size());
}

bool CLoaderLink::SendToReceiver(const uint8_t* bytes, size_t count) {
    if (link_ == nullptr) return false;
    ++sends_;
    ++stats_.messagesSent;
    stats_.lastSendTick = ticks_.GetTickCount();
    const bool written = link_->Write(bytes, count);
    // Everything the host sends starts with the start byte, or is text.
    if (written && trace_ != nullptr && count != 0) {
        trace_->Sent(bytes[0] == packet::kStartByte ? TraceKind::Packet : TraceKind::Text, bytes,
                     count);
    }
    if (view_ != nullptr) view_->Post({WM_LDR_STATS, 0, 0});
    // Bytes that did not go out must not pass unnoticed: the main frame ends the link.
    if (!written) {
        ++sendFailures_;
        mainFrame_.Post({WM_LDR_SEND_FAILED, 0, 0});
    }
    return written;
}

}  // namespace quillon
