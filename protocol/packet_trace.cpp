/*
 * Turns trace calls into TraceRecords for the sink. Record fills the fields common to both
 * directions. Sent gathers a text command sent in pieces into one record and flushes that pending
 * text before any other send, so records keep the order of the sends. Received adds how the
 * receiving side read a packet.
 */
#include "protocol/packet_trace.h"

#include <algorithm>
#include <string_view>

#include "protocol/loader_packet.h"

namespace quillon {
namespace {

std::string_view AsText(const uint8_t* bytes, size_t count) {
    return {reinterpret_cast<const char*>(bytes), count};
}

// Noise that is printable text (an application's output, say) is shown as text too.
bool ReadsAsText(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) {
        return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t';
    });
}

// True when the last byte is a CR or LF; false for zero bytes.
bool EndsLine(const uint8_t* bytes, size_t count) {
    return count != 0 && (bytes[count - 1] == '\r' || bytes[count - 1] == '\n');
}

TraceRecord Record(TraceRecord::Direction direction, TraceKind kind, const uint8_t* bytes,
                   size_t count) {
    TraceRecord r;
    r.direction = direction;
    r.kind = kind;
    r.bytes = bytes;
    r.count = count;
    // The type and name are set only when the bytes are long enough to hold the type byte.
    if (kind == TraceKind::Packet && count > packet::kType) {
        r.type = bytes[packet::kType];
        r.name = LoaderPacketTypeName(bytes[packet::kType]);
    }
    // Noise and other non-packet bytes get text only when every byte is printable or CR, LF or
    // tab.
    if (kind == TraceKind::Text || (kind != TraceKind::Packet && ReadsAsText(bytes, count))) {
        r.text = AsText(bytes, count);
    }
    return r;
}

}  // namespace

void PacketTraceRecorder::Sent(TraceKind kind, const uint8_t* bytes, size_t count) {
    if (kind != TraceKind::Text) {
        Flush();
        WriteSent(kind, bytes, count);
        return;
    }
    // A complete line with nothing pending is written straight from the caller's bytes, without
    // copying it into text_.
    if (text_.empty() && EndsLine(bytes, count)) {
        WriteSent(kind, bytes, count);
        return;
    }
    text_.insert(text_.end(), bytes, bytes + count);
    // Flushes on a line end or once kMaxTextRecord bytes have gathered, so a long stream of text
    // without line ends still comes out in records.
    if (EndsLine(bytes, count) || text_.size() >= kMaxTextRecord) Flush();
}

void PacketTraceRecorder::Flush() {
    if (text_.empty()) return;
    // The record points into text_, so its bytes are valid only during the sink's Write; the clear
    // comes after it.
    WriteSent(TraceKind::Text, text_.data(), text_.size());
    text_.clear();
}

void PacketTraceRecorder::WriteSent(TraceKind kind, const uint8_t* bytes, size_t count) {
    TraceRecord r = Record(TraceRecord::Direction::Tx, kind, bytes, count);
    // The value and error word are read only when the packet holds a full header.
    if (kind == TraceKind::Packet && count >= packet::kHeaderSize) {
        r.value = bytes[packet::kValue];
        r.errorWord = ReadLe16(bytes + packet::kWord);
    }
    sink_.Write(r);
}

void PacketTraceRecorder::Received(TraceKind kind, const uint8_t* bytes, size_t count,
                                   const PacketReading* reading) {
    TraceRecord r = Record(TraceRecord::Direction::Rx, kind, bytes, count);
    if (kind == TraceKind::Packet) {
        // A packet with no reading counts as not accepted. The event, value and error word are
        // copied only for accepted packets.
        r.accepted = reading != nullptr && reading->accepted;
        if (r.accepted.value()) {
            if (!reading->event.empty()) r.event = reading->event;
            r.value = reading->value;
            r.errorWord = reading->errorWord;
        }
    }
    sink_.Write(r);
}

}  // namespace quillon
