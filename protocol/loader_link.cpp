#include "protocol/loader_link.h"

#include <algorithm>
#include <array>
#include <utility>

#include "protocol/loader_packet.h"

namespace quillon {

[[gnu::hot]] void LoaderLink::DispatchReceived(uint32_t count) {
    if (link_ == nullptr) return;
    if (dispatching_) {
        // A listener's own event loop (a message box) got here: the running call reads on
        // when the listener returns.
        again_ = true;
        againCount_ += count;
        return;
    }
    dispatching_ = true;
    bool open = ReadWaiting(count);
    while (open && again_) {
        again_ = false;
        const uint32_t more = std::exchange(againCount_, 0);
        open = ReadWaiting(more);
    }
    again_ = false;
    againCount_ = 0;
    dispatching_ = false;
    // Nothing happens before the packet begun (or the next one) is complete: the link need not
    // wake us for fewer bytes.
    if (link_ != nullptr) link_->ExpectReceive(packet::kShortLength - framer_.Held());
    // Bytes that no packet took are told now; a partial packet waits for the rest of its bytes.
    if (trace_ != nullptr) {
        TraceNoise(traceHeld_.size() - std::min<size_t>(traceHeld_.size(), framer_.Held()));
    }
}

[[gnu::hot]] bool LoaderLink::ReadWaiting(uint32_t count) {
    Link* const link = link_;
    lastReceiveTick_ = ticks_.GetTickCount();
    std::array<uint8_t, kReadChunk> chunk;

    // The receiver echoes the script's lines while it runs; none of it is a packet.
    if (flashRepair_ && link->Kind() == LinkKind::Serial) {
        for (size_t n; (n = link->Read(chunk.data(), chunk.size())) != 0;) {
            if (trace_ != nullptr) trace_->Received(TraceKind::Discarded, chunk.data(), n, nullptr);
        }
        return true;
    }

    uint32_t left = link->ReceiveBudget(count);
    while (left > 0) {
        const size_t asked = std::min<size_t>(left, chunk.size());
        const size_t n = link->Read(chunk.data(), asked);
        if (n == 0) break;
        left -= static_cast<uint32_t>(n);
        // Every reply in this chunk was on the PC before anything its handling sends.
        const uint64_t sends = sends_;
        for (size_t i = 0; i < n; ++i) {
            const bool accepted = framer_.Feed(chunk[i], resync_);
            if (trace_ != nullptr) TraceReceived(chunk[i], accepted);
            if (!accepted || view_ == nullptr) continue;
            Deliver(sends);
            // Closed (or replaced) by a listener: what was read after the reply is gone with it.
            if (link_ != link) return false;
        }
        // Fewer than asked: nothing more waited. What comes later brings a notification of its
        // own, so one read a reply is enough.
        if (n < asked) break;
    }
    return true;
}

void LoaderLink::SetTrace(PacketTrace* trace) {
    if (trace_ != nullptr) TraceNoise(traceHeld_.size());
    traceHeld_.clear();
    trace_ = trace;
}

void LoaderLink::TraceReceived(uint8_t byte, bool accepted) {
    traceHeld_.push_back(byte);
    const size_t length = framer_.EndedLength();
    if (length == 0) return;
    // The packet's bytes come from the framer: a trace set mid-packet holds only their tail.
    TraceNoise(traceHeld_.size() - std::min(traceHeld_.size(), length));
    PacketReading reading;
    reading.accepted = accepted;
    if (accepted) {
        const Reply& reply = framer_.LastReply();
        reading.event = ReplyKindName(reply.kind);
        reading.value = reply.value;
        reading.errorWord = reply.errorWord;
    }
    trace_->Received(TraceKind::Packet, framer_.EndedPacket(), length, &reading);
    traceHeld_.clear();
}

void LoaderLink::TraceNoise(size_t count) {
    if (count == 0) return;
    trace_->Received(TraceKind::Noise, traceHeld_.data(), count, nullptr);
    traceHeld_.erase(traceHeld_.begin(), traceHeld_.begin() + static_cast<ptrdiff_t>(count));
}

[[gnu::hot]] void LoaderLink::Deliver(uint64_t sends) {
    stats_.RecordResponse(ticks_.GetTickCount());
    Reply reply = framer_.LastReply();
    reply.sendsBeforeRead = sends;
    if (reply.errorWord != 0) ++stats_.errors;
    // A receiver confirms a rate only when asked: a confirmation nobody asked for (a stray, or a
    // second copy) would switch the port away from the rate the receiver talks at.
    if (reply.kind == ReplyKind::BaudChanged) {
        if (rateRequestsOpen_ == 0) return;
        --rateRequestsOpen_;
    }
    const Link* const link = link_;
    // The main frame first: a rate confirmed must be in force on the port before the session
    // sends anything at it.
    if (frame_ != nullptr) frame_->OnReply(reply);
    if (link_ != link || view_ == nullptr) return;
    LinkListener* const view = view_;
    view->OnStatisticsChanged();
    view->OnReply(reply);
}

void LoaderLink::ResetFramer(bool onlyWhenIdle) {
    if (onlyWhenIdle) {
        const bool idle = !isIdle_ || isIdle_();
        if (view_ == nullptr || !idle) return;
    }
    framer_.Reset();
    if (trace_ != nullptr) TraceNoise(traceHeld_.size());
}

[[gnu::hot]] bool LoaderLink::SendToReceiver(const uint8_t* bytes, size_t count) {
    if (link_ == nullptr) return false;
    ++sends_;
    ++stats_.messagesSent;
    stats_.lastSendTick = ticks_.GetTickCount();
    const bool written = link_->Write(bytes, count);
    if (written && count > packet::kType && bytes[0] == packet::kStartByte &&
        bytes[packet::kType] == static_cast<uint8_t>(LoaderPacketType::ChangeBaud))
        ++rateRequestsOpen_;
    // Everything the host sends starts with the start byte, or is text.
    if (written && trace_ != nullptr && count != 0) {
        trace_->Sent(bytes[0] == packet::kStartByte ? TraceKind::Packet : TraceKind::Text, bytes,
                     count);
    }
    if (view_ != nullptr) view_->OnStatisticsChanged();
    // Bytes that did not go out must not pass unnoticed: the main frame ends the link.
    if (!written) {
        ++sendFailures_;
        if (frame_ != nullptr) frame_->OnSendFailed();
    }
    return written;
}

}  // namespace quillon
