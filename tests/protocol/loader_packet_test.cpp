/*
 * Checks the loader packet helpers against bytes written out in full. It covers short packets
 * built for each command type and the byte-sum checksum, with and without its own field. It also
 * covers the four-byte erase selector for each target type and the rule that turns a boot-version
 * reply's value and word into a version. A parameterised suite holds the short-packet cases; the
 * other tests loop over small case tables.
 */
#include "protocol/loader_packet.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::FromHex;

// One worked short packet: the arguments for BuildShortPacket, the 17 expected bytes in hex, and
// the checksum read back at packet::kChecksum.
struct ShortPacketCase {
    const char* name;
    LoaderPacketType type;
    uint8_t value;
    uint16_t word;
    const char* wire;
    uint32_t checksum;
};

void PrintTo(const ShortPacketCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortPacketExamples : public ::testing::TestWithParam<ShortPacketCase> {};

TEST_P(ShortPacketExamples, BuiltByteForByte) {
    const auto& c = GetParam();
    Bytes out(packet::kShortLength);
    BuildShortPacket(out.data(), c.type, c.value, c.word);
    EXPECT_EQ(out, FromHex(c.wire));
    // The checksum sums every byte outside its own field. For ActivateA that is 02 + 3×FF + 11 +
    // 07 + 03 = 0x31A. The other cases differ only by their type, value and word bytes, so Start
    // (type 0x16) gives 0x31A + 0x0F = 0x329.
    EXPECT_EQ(ReadLe32(out.data() + packet::kChecksum), c.checksum);
}

// Every wire string puts the type at byte 12, the value at byte 13 and the word at bytes 14–15
// little-endian, so BootQuery's word 8 shows as 08 00 and ChangeBaud's value 24 as 18.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ShortPacketExamples,
    ::testing::Values(ShortPacketCase{"ActivateA", LoaderPacketType::ActivateLoaderA, 0, 0,
                                      "02 FF FF FF 11 00 00 00 1A 03 00 00 07 00 00 00 03", 0x31A},
                      ShortPacketCase{"ActivateB", LoaderPacketType::ActivateLoaderB, 0, 0,
                                      "02 FF FF FF 11 00 00 00 1C 03 00 00 09 00 00 00 03", 0x31C},
                      ShortPacketCase{"Start", LoaderPacketType::StartApplication, 0, 0,
                                      "02 FF FF FF 11 00 00 00 29 03 00 00 16 00 00 00 03", 0x329},
                      ShortPacketCase{"BootQuery", LoaderPacketType::BootVersion, 0, 8,
                                      "02 FF FF FF 11 00 00 00 36 03 00 00 1B 00 08 00 03", 0x336},
                      ShortPacketCase{"Baud230400", LoaderPacketType::ChangeBaud, 24, 0,
                                      "02 FF FF FF 11 00 00 00 47 03 00 00 1C 18 00 00 03", 0x347},
                      ShortPacketCase{"Baud115200", LoaderPacketType::ChangeBaud, 12, 0,
                                      "02 FF FF FF 11 00 00 00 3B 03 00 00 1C 0C 00 00 03", 0x33B}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketChecksum, ReceiverExampleAndFieldExcluded) {
    // Receiver replies carry zeros where built packets carry FF FF FF. The sum 02 + 11 + 1B + 32 +
    // 03 = 0x63 leaves out the stored 63 itself.
    const Bytes fromReceiver = FromHex("02 00 00 00 11 00 00 00 63 00 00 00 1B 32 00 00 03");
    EXPECT_EQ(PacketChecksumIgnoringField(fromReceiver.data(), fromReceiver.size()), 0x63u);
    EXPECT_EQ(testing::ReceiverPacket(27, 0x32), fromReceiver);

    // With the field zeroed, the plain sum over all bytes equals the sum that skips the field.
    Bytes zeroed = fromReceiver;
    WriteLe32(zeroed.data() + packet::kChecksum, 0);
    EXPECT_EQ(PacketChecksum(zeroed.data(), zeroed.size()), 0x63u);
}

TEST(PacketChecksum, BytesCountAsUnsigned) {
    const Bytes bytes{0x80, 0xFF, 0x01};
    // 0x80 + 0xFF + 0x01 = 0x180 only when bytes are added as unsigned; as signed chars they would
    // give -128.
    EXPECT_EQ(PacketChecksum(bytes.data(), bytes.size()), 0x180u);
}

TEST(EraseSelector, WireBytesPerType) {
    struct Case {
        int type;
        const char* wire;
    };
    for (const Case& c : {Case{0, "01 00 06 00"}, Case{1, "07 00 04 00"}, Case{2, "00 00 01 00"},
                          Case{4, "00 00 07 00"}}) {
        EraseSelector selector{};
        ASSERT_TRUE(EraseSelectorFor(c.type, selector)) << c.type;
        uint8_t wire[4];
        // The wire form is the selector's 32-bit value little-endian, so type 0's 01 00 06 00 is
        // 0x00060001.
        WriteLe32(wire, static_cast<uint32_t>(selector));
        EXPECT_EQ(Bytes(wire, wire + 4), FromHex(c.wire)) << c.type;
    }
    EraseSelector unused{};
    EXPECT_FALSE(EraseSelectorFor(3, unused));  // DSP erases by text command
    EXPECT_FALSE(EraseSelectorFor(-1, unused));
}

TEST(BootVersionRule, WordValueTable) {
    struct Case {
        uint8_t value;
        uint16_t word;
        uint8_t expected;
    };
    // Word 3 reads as version 1 whatever the value. With word 0, a value of 0 reads as 10 and any
    // other value is the version itself.
    for (const Case& c : {Case{0, 3, 1}, Case{45, 3, 1}, Case{0, 0, 10}, Case{45, 0, 45},
                          Case{50, 0, 50}, Case{255, 0, 255}}) {
        const BootVersionReply r = InterpretBootVersion(c.value, c.word);
        EXPECT_EQ(r.bootVersion, c.expected) << int(c.value) << "/" << c.word;
        EXPECT_EQ(r.errorWord, 0) << "a boot-version reply never carries an error";
    }
}

}  // namespace
}  // namespace quillon
