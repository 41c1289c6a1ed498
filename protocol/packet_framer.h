#pragma once
// Cuts loader packets out of the received byte stream, one byte at a time.

#include <array>
#include <cstdint>

#include "protocol/comm_stats.h"
#include "protocol/loader_packet.h"
#include "protocol/reply.h"

namespace quillon {

class PacketFramer {
  public:
    // Unknown bytes are counted into `stats`.
    explicit PacketFramer(CommStats& stats) : stats_(stats) {}

    // Takes one byte. True when it completed an accepted packet of a known type; LastReply()
    // then describes it until the next accepted packet. With `resync` set, a start byte inside
    // a partial packet starts a new packet.
    bool Feed(uint8_t byte, bool resync);

    // Discards the partial packet and forgets the last reply.
    void Reset();

    // The last accepted packet (its sendsBeforeRead is not the framer's to know); meaningless
    // before the first or after Reset (HasReply()).
    const Reply& LastReply() const { return reply_; }
    bool HasReply() const { return hasReply_; }
    // Whether a partial packet is held, and how many of its bytes.
    bool Collecting() const { return fill_ != 0; }
    uint32_t Held() const { return fill_; }
    // The packet the last Feed() completed, accepted or refused (a bad checksum or length, an
    // unknown type): its length (0 when that byte completed none) and its bytes. For traces.
    uint32_t EndedLength() const { return endedLength_; }
    // Packets refused for a bad length or checksum since this framer was made: each may have
    // been a reply that is now missing.
    uint32_t RefusedPackets() const { return refusedPackets_; }
    const uint8_t* EndedPacket() const { return area_.data(); }

  private:
    bool CheckHeader() const;
    bool Classify();

    CommStats& stats_;
    Reply reply_;
    bool hasReply_ = false;
    std::array<uint8_t, packet::kShortLength> area_{};
    uint32_t fill_ = 0;
    uint32_t endedLength_ = 0;
    uint32_t refusedPackets_ = 0;
    int32_t expectedLength_ = 0;
};

}  // namespace quillon
