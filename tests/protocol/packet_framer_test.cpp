/*
 * Feeds PacketFramer one byte at a time over crafted streams. Each test checks how many packets
 * the framer accepts, how many bytes it counts as unknown in CommStats, and which Reply it builds
 * per packet type. A framer keeps a partial packet between Feed calls, and LastReply describes the
 * latest accepted one. The resync flag given with each byte decides whether a start byte inside a
 * partial packet restarts it. Reset drops both the partial packet and the last reply.
 */
#include "protocol/packet_framer.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::ReceiverPacket;

struct FeedResult {
    int accepted = 0;
};

// Counts the Feed calls that report an accepted packet; every byte gets the same resync flag.
FeedResult FeedAll(PacketFramer& framer, const Bytes& bytes, bool resync) {
    FeedResult r;
    for (uint8_t b : bytes) {
        if (framer.Feed(b, resync)) ++r.accepted;
    }
    return r;
}

// Flipping the low bit of the first checksum byte keeps the packet's shape but breaks its sum.
Bytes WithBadChecksum(Bytes p) {
    p[packet::kChecksum] ^= 0x01;
    return p;
}

Bytes LongPacket() {
    // A 21-byte packet whose length field says 21: rejected at its 17th byte.
    Bytes p(21, 0);
    p[0] = 0x02;
    WriteLe16(&p[packet::kLength], 21);
    p[packet::kType] = 21;
    p[20] = 0x03;
    // The checksum covers only the first 17 bytes. The four bytes 17–20 that come after the
    // rejection are what LongPacketTailUnknown expects as unknown.
    StampPacketChecksum(p.data(), 17);
    return p;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    bool resync;
    int accepted;
    uint32_t unknownBytes;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class FramerStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FramerStreams, AcceptsAndCounts) {
    const auto& c = GetParam();
    CommStats stats;
    PacketFramer framer(stats);
    const FeedResult r = FeedAll(framer, c.stream, c.resync);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(stats.unknownBytes, c.unknownBytes);
    EXPECT_EQ(stats.messagesReceived, 0u) << "the framer counts unknown bytes only";
}

// Type 23 reads as a Programmed reply. With zero value and word, no byte after its start is 0x02,
// so nothing in its tail can begin a packet.
const Bytes kProgramReply = ReceiverPacket(23);
// The tail of a packet after its start byte: everything but byte 0.
const Bytes kTail(kProgramReply.begin() + 1, kProgramReply.end());

// A packet that is framed but refused, for its sum or its type, adds nothing to unknownBytes; only
// bytes outside any packet do. In SecondByteNotZero the 01 after the start byte is the one unknown
// byte.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FramerStreams,
    ::testing::Values(
        StreamCase{"NoiseBeforePacket", Concat({{0x55}, kProgramReply}), false, 1, 1},
        // 02 02 00 ...: the second 02 is the one unknown byte for the broken start; the
        // dropped 02 is not looked at again, and every byte of the tail after it is unknown.
        StreamCase{"DoubleStartNoResync", Concat({{0x02}, kProgramReply}), false, 0,
                   1 + static_cast<uint32_t>(kTail.size())},
        StreamCase{"DoubleStartResync", Concat({{0x02}, kProgramReply}), true, 1, 0},
        StreamCase{"BadChecksumSilent", WithBadChecksum(kProgramReply), false, 0, 0},
        StreamCase{"LongPacketTailUnknown", LongPacket(), false, 0, 4},
        StreamCase{"LongPacketTailWithStart", Concat({LongPacket(), kProgramReply}), false, 1, 4},
        StreamCase{"UnknownTypesDropped",
                   Concat({ReceiverPacket(22), ReceiverPacket(11), ReceiverPacket(24),
                           ReceiverPacket(26), ReceiverPacket(0), ReceiverPacket(255)}),
                   false, 0, 0},
        StreamCase{"SecondByteNotZero", Concat({Bytes{0x02, 0x01}, kProgramReply}), false, 1, 1},
        StreamCase{"BackToBack", Concat({kProgramReply, ReceiverPacket(21), ReceiverPacket(7)}),
                   false, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framer, TwentyOneBytePacketTailWithStartByteRestarts) {
    // A 0x02 among the four trailing bytes of a rejected long packet begins a new packet.
    Bytes stream = LongPacket();
    // A start byte here is taken even without resync, since the rejected packet is no longer being
    // collected.
    stream[18] = 0x02;
    CommStats stats;
    PacketFramer framer(stats);
    FeedAll(framer, stream, false);
    // Byte 17 unknown; byte 18 starts; byte 19 (0x00) is held; byte 20 (0x03) is stored.
    EXPECT_EQ(stats.unknownBytes, 1u);
    // Only part of the new packet has arrived, so the framer is still mid-packet.
    EXPECT_TRUE(framer.Collecting());
}

TEST(Framer, ReplyPerType) {
    using K = ReplyKind;
    struct Case {
        uint8_t type;
        uint8_t value;
        uint16_t word;
        ReplyKind kind;
        int32_t expectValue;
        uint16_t expectWord;
        uint32_t rate;
        bool formB;
    };
    // Types 9 and 10 set formB and 7 and 8 do not. Type 27 runs its value and word through the
    // boot-version rule and leaves errorWord 0. Type 28 adds the rate: 230400 for value 24 and
    // 115200 for 12. Types 131 to 133 all read as DspErased.
    const Case cases[] = {
        {7, 0, 0, K::LoaderAnnounced, 0, 0, 0, false},
        {8, 0, 0, K::LoaderAnnounced, 0, 0, 0, false},
        {9, 0, 0, K::LoaderAnnounced, 0, 0, 0, true},
        {10, 0, 2, K::LoaderAnnounced, 0, 2, 0, true},
        {21, 0, 0, K::Erased, 0, 0, 0, false},
        {23, 0, 5, K::Programmed, 0, 5, 0, false},
        {25, 0, 0, K::Verified, 0, 0, 0, false},
        {27, 0, 3, K::BootVersion, 1, 0, 0, false},
        {27, 0, 0, K::BootVersion, 10, 0, 0, false},
        {27, 45, 0, K::BootVersion, 45, 0, 0, false},
        {28, 24, 0, K::BaudChanged, 24, 0, 230400, false},
        {28, 12, 0, K::BaudChanged, 12, 0, 115200, false},
        {129, 0, 0, K::DspStarted, 0, 0, 0, false},
        {130, 0, 0, K::DspHeader, 0, 0, 0, false},
        {131, 0, 0, K::DspErased, 0, 0, 0, false},
        {132, 0, 0, K::DspErased, 0, 0, 0, false},
        {133, 0, 0, K::DspErased, 0, 0, 0, false},
        {134, 0, 7, K::DspData, 0, 7, 0, false},
        {135, 0, 0, K::DspDone, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh framer per case makes LastReply belong to that one packet.
        CommStats stats;
        PacketFramer framer(stats);
        const FeedResult r = FeedAll(framer, ReceiverPacket(c.type, c.value, c.word), false);
        SCOPED_TRACE(::testing::Message() << "type " << int(c.type));
        ASSERT_EQ(r.accepted, 1);
        const Reply& reply = framer.LastReply();
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.value, c.expectValue);
        EXPECT_EQ(reply.errorWord, c.expectWord);
        EXPECT_EQ(reply.rate, c.rate);
        EXPECT_EQ(reply.formB, c.formB);
    }
}

TEST(Framer, ResetDropsPartialPacketAndReply) {
    CommStats stats;
    PacketFramer framer(stats);
    // Leaves an Erased reply behind so Reset can be seen to clear it.
    FeedAll(framer, ReceiverPacket(21), false);
    ASSERT_TRUE(framer.HasReply());
    ASSERT_EQ(framer.LastReply().kind, ReplyKind::Erased);
    // The start byte, the header and the first checksum byte: enough to leave the framer
    // mid-packet.
    const Bytes half(kProgramReply.begin(), kProgramReply.begin() + 9);
    FeedAll(framer, half, false);
    EXPECT_TRUE(framer.Collecting());
    framer.Reset();
    EXPECT_FALSE(framer.Collecting());
    EXPECT_FALSE(framer.HasReply());
    // The rest of the interrupted packet is now noise; the next whole packet is accepted.
    const Bytes rest(kProgramReply.begin() + 9, kProgramReply.end());
    EXPECT_EQ(FeedAll(framer, Concat({rest, kProgramReply}), false).accepted, 1);
    // Every byte of the rest counts as unknown, since none of them is a start byte; the whole
    // packet after it adds none.
    EXPECT_EQ(stats.unknownBytes, rest.size());
}

}  // namespace
}  // namespace quillon
