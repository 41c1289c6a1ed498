#include "protocol/packet_framer.h"

#include <gtest/gtest.h>

#include "protocol/events.h"
#include "test_bytes.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::ReceiverPacket;

struct FeedResult {
    int accepted = 0;
    uint32_t lastEvent = 0;
};

FeedResult FeedAll(CPacketFramer& framer, const Bytes& bytes, bool resync) {
    FeedResult r;
    for (uint8_t b : bytes) {
        if (framer.Feed(b, resync)) {
            ++r.accepted;
            r.lastEvent = framer.Event();
        }
    }
    return r;
}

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
    CPacketFramer framer(stats);
    const FeedResult r = FeedAll(framer, c.stream, c.resync);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(stats.unknownBytes, c.unknownBytes);
    EXPECT_EQ(stats.messagesReceived, 0u) << "the framer counts unknown bytes only";
}

const Bytes kProgramReply = ReceiverPacket(23);
// The tail of a packet after its start byte: everything but byte 0.
const Bytes kTail(kProgramReply.begin() + 1, kProgramReply.end());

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
    stream[18] = 0x02;
    CommStats stats;
    CPacketFramer framer(stats);
    FeedAll(framer, stream, false);
    // Byte 17 unknown; byte 18 starts; byte 19 (0x00) is held; byte 20 (0x03) is stored.
    EXPECT_EQ(stats.unknownBytes, 1u);
    EXPECT_TRUE(framer.Collecting());
}

TEST(Framer, EventValueAndWordPerType) {
    struct Case {
        uint8_t type;
        uint8_t value;
        uint16_t word;
        uint32_t event;
        int32_t expectValue;
        uint16_t expectWord;
        intptr_t viewParam;
    };
    const Case cases[] = {
        {7, 0, 0, WM_LDR_ACTIVATE_LOADER, 0, 0, kActivateFormA},
        {8, 0, 0, WM_LDR_ACTIVATE_LOADER, 0, 0, kActivateFormA},
        {9, 0, 0, WM_LDR_ACTIVATE_LOADER, 0, 0, kActivateFormB},
        {10, 0, 2, WM_LDR_ACTIVATE_LOADER, 0, 2, kActivateFormB},
        {21, 0, 0, WM_LDR_ERASE_FLASH, 0, 0, 0},
        {23, 0, 5, WM_LDR_PROGRAM_FLASH, 0, 5, 0},
        {25, 0, 0, WM_LDR_VERIFY_FLASH, 0, 0, 0},
        {27, 0, 3, WM_LDR_BOOT_VERSION, 1, 0, 1},
        {27, 0, 0, WM_LDR_BOOT_VERSION, 10, 0, 10},
        {27, 45, 0, WM_LDR_BOOT_VERSION, 45, 0, 45},
        {28, 24, 0, WM_LDR_BAUD_CHANGED, 24, 0, 230400},
        {28, 12, 0, WM_LDR_BAUD_CHANGED, 12, 0, 115200},
        {129, 0, 0, WM_LDR_DSP_START, 0, 0, 0},
        {130, 0, 0, WM_LDR_DSP_HEADER, 0, 0, 0},
        {131, 0, 0, WM_LDR_DSP_ERASE, 0, 0, 0},
        {132, 0, 0, WM_LDR_DSP_ERASE, 0, 0, 0},
        {133, 0, 0, WM_LDR_DSP_ERASE, 0, 0, 0},
        {134, 0, 7, WM_LDR_DSP_DATA, 0, 7, 0},
        {135, 0, 0, WM_LDR_DSP_DONE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CommStats stats;
        CPacketFramer framer(stats);
        const FeedResult r = FeedAll(framer, ReceiverPacket(c.type, c.value, c.word), false);
        SCOPED_TRACE(::testing::Message() << "type " << int(c.type));
        ASSERT_EQ(r.accepted, 1);
        EXPECT_EQ(framer.Event(), c.event);
        EXPECT_EQ(framer.Value(), c.expectValue);
        EXPECT_EQ(framer.ErrorWord(), c.expectWord);
        EXPECT_EQ(framer.ViewParam(), c.viewParam);
    }
}

TEST(Framer, ResetDropsPartialPacketAndEvent) {
    CommStats stats;
    CPacketFramer framer(stats);
    FeedAll(framer, ReceiverPacket(21), false);
    ASSERT_EQ(framer.Event(), WM_LDR_ERASE_FLASH);
    const Bytes half(kProgramReply.begin(), kProgramReply.begin() + 9);
    FeedAll(framer, half, false);
    EXPECT_TRUE(framer.Collecting());
    framer.Reset();
    EXPECT_FALSE(framer.Collecting());
    EXPECT_EQ(framer.Event(), 0u);
    // The rest of the interrupted packet is now noise; the next whole packet is accepted.
    const Bytes rest(kProgramReply.begin() + 9, kProgramReply.end());
    EXPECT_EQ(FeedAll(framer, Concat({rest, kProgramReply}), false).accepted, 1);
    EXPECT_EQ(stats.unknownBytes, rest.size());
}

}  // namespace
}  // namespace quillon
