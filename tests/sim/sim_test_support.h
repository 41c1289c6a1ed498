#pragma once
// Test side of the simulated receiver: builds host packets from the wire layout and reads the
// receiver's replies out of its byte stream. Deliberately independent of the host's own command
// builder and framer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/manual_clock.h"
#include "protocol/crc32.h"
#include "protocol/loader_packet.h"
#include "sim/receiver_model.h"

namespace quillon::sim::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes HostShort(LoaderPacketType type, uint8_t value = 0, uint16_t word = 0) {
    Bytes p(packet::kShortLength);
    BuildShortPacket(p.data(), type, value, word);
    return p;
}

inline Bytes HostErase(uint32_t selector) {
    Bytes p(packet::kEraseLength, packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(p.data() + packet::kLength, packet::kEraseLength);
    WriteLe16(p.data() + packet::kSequence, 0);
    p[packet::kType] = static_cast<uint8_t>(LoaderPacketType::EraseFlash);
    p[packet::kValue] = 0;
    WriteLe16(p.data() + packet::kWord, 0);
    WriteLe32(p.data() + packet::kEraseSelector, selector);
    p.back() = packet::kEndByte;
    StampPacketChecksum(p.data(), p.size());
    return p;
}

// Block packet of size B carrying `count` bytes from `data`, padded with 0xFF.
inline Bytes HostBlock(LoaderPacketType type, uint16_t sequence, uint32_t address,
                       uint32_t blockSize, const uint8_t* data, uint32_t count) {
    Bytes p(blockSize + packet::kBlockOverhead, packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(p.data() + packet::kLength, static_cast<uint16_t>(p.size()));
    WriteLe16(p.data() + packet::kSequence, sequence);
    p[packet::kType] = static_cast<uint8_t>(type);
    p[packet::kValue] = 0;
    WriteLe16(p.data() + packet::kWord, 0);
    WriteLe32(p.data() + packet::kBlockAddress, address);
    WriteLe32(p.data() + packet::kBlockCount, count);
    std::memcpy(p.data() + packet::kBlockData, data, std::min(count, blockSize));
    p.back() = packet::kEndByte;
    StampPacketChecksum(p.data(), p.size());
    return p;
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Deterministic pseudo-random bytes.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 7);
    }
    return out;
}

// An Application image as the host transfers it: the 16-byte transfer header, then the image.
inline Bytes WithTransferHeader(const Bytes& image, uint32_t headerValue = 35) {
    Bytes out(16);
    WriteLe32(out.data(), 0);
    WriteLe32(out.data() + 4, headerValue);
    WriteLe32(out.data() + 8, static_cast<uint32_t>(image.size()));
    WriteLe32(out.data() + 12, Crc32Update(image.data(), image.size(), 0));
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

struct Reply {
    uint8_t type;
    uint8_t value;
    uint16_t word;
};

// A receiver model on a manual clock, with everything it sends collected.
class SimHost {
  public:
    explicit SimHost(ReceiverConfig config = {}) : rx(clock, clock, std::move(config)) {
        rx.output = [this](const uint8_t* p, size_t n) {
            raw.insert(raw.end(), p, p + n);
            pieces.push_back({clock.Now(), Bytes(p, p + n)});
        };
    }

    void Send(const Bytes& bytes) { rx.Receive(bytes.data(), bytes.size()); }

    // Forgets everything received so far.
    void ClearOutput() {
        raw.clear();
        pieces.clear();
        queued.clear();
        parsed = 0;
    }

    // Replies (valid 17-byte receiver packets) not yet taken; other bytes are skipped.
    std::vector<Reply> TakeReplies() {
        Parse();
        std::vector<Reply> out(queued.begin(), queued.end());
        queued.clear();
        return out;
    }

    // Advances time in 1 ms steps until a reply is there (or `limit` passes).
    std::optional<Reply> AwaitReply(std::chrono::milliseconds limit = 2000ms) {
        for (auto waited = 0ms;; waited += 1ms) {
            Parse();
            if (!queued.empty()) {
                const Reply r = queued.front();
                queued.erase(queued.begin());
                return r;
            }
            if (waited >= limit) return std::nullopt;
            clock.Advance(1ms);
        }
    }

    // Sends a command and returns its reply.
    std::optional<Reply> Command(const Bytes& bytes, std::chrono::milliseconds limit = 2000ms) {
        Send(bytes);
        return AwaitReply(limit);
    }

    // Stop-and-wait transfer as a host does it, a refused block sent again up to three times;
    // returns the error word of every reply (0xFFFF for a block left without reply, which ends
    // the transfer).
    std::vector<uint16_t> Transfer(LoaderPacketType type, uint32_t address, const Bytes& bytes,
                                   uint32_t blockSize = 256) {
        std::vector<uint16_t> words;
        size_t pos = 0;
        uint16_t seq = 0;
        int retries = 0;
        do {
            const auto n = static_cast<uint32_t>(std::min<size_t>(blockSize, bytes.size() - pos));
            const auto reply = Command(HostBlock(type, seq, static_cast<uint32_t>(address + pos),
                                                 blockSize, bytes.data() + pos, n));
            if (!reply) {
                words.push_back(0xFFFF);
                break;
            }
            words.push_back(reply->word);
            if (reply->word == 0) {
                pos += blockSize;
                ++seq;
                retries = 0;
            } else if (++retries > 3) {
                break;
            }
        } while (pos < bytes.size());
        return words;
    }

    // Powers on and answers the first announcement with the same form.
    void Capture() {
        rx.PowerOn();
        const auto announce = AwaitReply();
        ASSERT_TRUE(announce);
        const auto form = announce->type <= 8 ? LoaderPacketType::ActivateLoaderA
                                              : LoaderPacketType::ActivateLoaderB;
        const auto version = Command(HostShort(form));
        ASSERT_TRUE(version);
        ASSERT_EQ(version->type, static_cast<uint8_t>(LoaderPacketType::BootVersion));
        ASSERT_EQ(rx.Mode(), ReceiverMode::Loader);
    }

    quillon::testing::ManualClock clock;
    ReceiverModel rx;
    Bytes raw;
    struct Piece {
        uint64_t at;
        Bytes bytes;
    };
    std::vector<Piece> pieces;
    std::vector<Reply> queued;
    size_t parsed = 0;
    size_t skipped = 0;

  private:
    void Parse() {
        size_t i = parsed;
        while (i + packet::kShortLength <= raw.size()) {
            const uint8_t* p = raw.data() + i;
            if (p[0] == packet::kStartByte && p[1] == packet::kReceivedFiller &&
                ReadLe16(p + packet::kLength) == packet::kShortLength &&
                PacketChecksumIgnoringField(p, packet::kShortLength) ==
                    ReadLe32(p + packet::kChecksum)) {
                queued.push_back(
                    {p[packet::kType], p[packet::kValue], ReadLe16(p + packet::kWord)});
                i += packet::kShortLength;
            } else {
                ++skipped;
                ++i;
            }
        }
        parsed = i;
    }
};

}  // namespace quillon::sim::testing
