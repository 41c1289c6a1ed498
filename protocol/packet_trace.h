#pragma once
// The packet trace seam: every send and every received byte, with what the receiving side made of
// them, for a person reading it later (quillon-cli --trace, quillon-sim --trace). LoaderLink and
// the simulated receiver call it only while one is set.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/trace_record.h"

namespace quillon {

// How the receiving side read a packet.
struct PacketReading {
    bool accepted = false;   // it took the packet (checksum and length right; on the host, a
                             // known type too)
    std::string_view event;  // the reply it was taken as (ReplyKindName); empty: none
    int32_t value = 0;       // the value as read (a boot-version reply: the boot version)
    uint16_t errorWord = 0;  // the error word as read
};

class PacketTrace {
  public:
    virtual ~PacketTrace() = default;
    // Bytes this side sent, in order: a packet, (a piece of) a text command, noise.
    virtual void Sent(TraceKind kind, const uint8_t* bytes, size_t count) = 0;
    // Bytes this side received, in order, each exactly once; `reading` for a packet, else nullptr.
    virtual void Received(TraceKind kind, const uint8_t* bytes, size_t count,
                          const PacketReading* reading) = 0;
};

// A PacketTrace that hands one TraceRecord per packet, text command or run of other bytes to a
// sink, which must outlive it. A text command sent in pieces (the flash-repair script goes out a
// byte at a time) becomes one record once a send ends its line, once kMaxTextRecord bytes are
// together, or when a packet is sent or Flush() is called.
class PacketTraceRecorder final : public PacketTrace {
  public:
    static constexpr size_t kMaxTextRecord = 256;

    explicit PacketTraceRecorder(TraceSink& sink) : sink_(sink) {}
    ~PacketTraceRecorder() override { Flush(); }
    PacketTraceRecorder(const PacketTraceRecorder&) = delete;
    PacketTraceRecorder& operator=(const PacketTraceRecorder&) = delete;

    void Sent(TraceKind kind, const uint8_t* bytes, size_t count) override;
    void Received(TraceKind kind, const uint8_t* bytes, size_t count,
                  const PacketReading* reading) override;

    // Writes the text sent so far whose line has not ended.
    void Flush();

  private:
    void WriteSent(TraceKind kind, const uint8_t* bytes, size_t count);

    TraceSink& sink_;
    std::vector<uint8_t> text_;  // a text command whose end has not been sent yet
};

}  // namespace quillon
