#pragma once
// One entry of a packet trace (quillon-cli --trace, quillon-sim --trace): bytes that went one way
// on the link, and what the side writing the trace made of them. A TraceSink writes them down.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {

// What a run of bytes was to the side that sent or took it.
enum class TraceKind : uint8_t {
    Packet,     // a loader packet (received: accepted or not, see TraceRecord::accepted)
    Text,       // a text command or a text line
    Noise,      // bytes that made no packet and no line
    Discarded,  // bytes thrown away unread (received), or queued and never sent
};

struct TraceRecord {
    enum class Direction : uint8_t { Tx, Rx };  // sent by this side, or received by it

    Direction direction = Direction::Tx;
    TraceKind kind = TraceKind::Noise;
    const uint8_t* bytes = nullptr;
    size_t count = 0;

    // Packets: the type byte and its name, and for received ones whether they were accepted.
    std::optional<uint8_t> type;
    std::string_view name;
    std::optional<bool> accepted;
    // What the packet carried, as the side writing the trace read it.
    std::optional<std::string_view> event;  // the reply it was taken as
    std::optional<int32_t> value;
    std::optional<uint16_t> errorWord;
    // The bytes as text (Latin-1): text lines, and noise that reads as text.
    std::optional<std::string_view> text;
};

class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void Write(const TraceRecord& record) = 0;
};

}  // namespace quillon
