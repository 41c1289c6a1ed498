/*
 * Checks the packets that LoaderCommands writes to a fake serial link through a LoaderLink with a
 * manual clock and shared CommStats. It covers the exact bytes of short and erase commands, the
 * text commands, block transfers for program, verify and DSP, and the choice of flash base. A
 * transfer follows one order: BeginTransfer fixes the image and program type, then each
 * SendProgramBlock, SendVerifyBlock or SendDspDataBlock call takes an error word and a restart
 * flag. Each of those calls returns 1 while a block went out and 0 once nothing is left.
 * SendActivateLoader records the loader form, and later transfers take their base addresses from
 * it.
 */
#include "protocol/loader_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

#include "fake_transport.h"
#include "platform/testing/manual_clock.h"
#include "protocol/crc32.h"
#include "test_bytes.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::FakeTransport;
using testing::FromHex;

// Turns written bytes into a string so that text commands can be compared as text.
std::string AsText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

class CommandsTest : public ::testing::Test {
  protected:
    // Members are declared as stats, clock, serial, link, commands, so both constructor arguments
    // of link and the link that commands uses already exist when each is built.
    CommandsTest() : link(stats, clock), commands(link) { link.SetLink(&serial); }

    // A packet as sent, checked for its framing: start, FF fillers, length, checksum.
    static void ExpectWellFormed(const Bytes& p) {
        // Framing is checked without decoding the payload, which lets the same helper serve every
        // block packet.
        ASSERT_GE(p.size(), packet::kShortLength);
        EXPECT_EQ(p[0], 0x02);
        EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 4), FromHex("FF FF FF"));
        // The length field counts the whole packet, start and end bytes included.
        EXPECT_EQ(ReadLe16(&p[packet::kLength]), p.size());
        EXPECT_EQ(p.back(), 0x03);
        // The checksum is computed over the packet with its own field skipped, so the helper can
        // check a packet that already contains the field.
        EXPECT_EQ(ReadLe32(&p[packet::kChecksum]), PacketChecksumIgnoringField(p.data(), p.size()));
    }

    CommStats stats;
    testing::ManualClock clock;
    FakeTransport serial;
    LoaderLink link;
    LoaderCommands commands;
};

// The CRC takes its starting value from the caller and inverts nothing, so a running value can be
// handed back in as the seed.
TEST(Crc32, NoInversions) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Crc32Update(abc, 3, 0), 0xCA6598D0u);
    // Running value: feeding in two parts gives the same result.
    EXPECT_EQ(Crc32Update(abc + 1, 2, Crc32Update(abc, 1, 0)), 0xCA6598D0u);
}

TEST_F(CommandsTest, ShortAndErasePacketsByteExact) {
    commands.SendActivateLoader(false);
    commands.SendActivateLoader(true);
    commands.SendBootVersionQuery();
    commands.SendChangeBaud(230400);
    commands.SendChangeBaud(115200);
    commands.SendEraseFlash(0);
    commands.SendEraseFlash(1);
    commands.SendEraseFlash(2);
    commands.SendEraseFlash(kEraseAllSelectorValue);
    commands.SendStartApplication();

    // Ten calls produce eleven writes: the last call writes a short packet and then the reboot
    // text, which is why messagesSent is 11.
    const std::vector<Bytes> expected = {
        FromHex("02 FF FF FF 11 00 00 00 1A 03 00 00 07 00 00 00 03"),
        FromHex("02 FF FF FF 11 00 00 00 1C 03 00 00 09 00 00 00 03"),
        FromHex("02 FF FF FF 11 00 00 00 36 03 00 00 1B 00 08 00 03"),
        FromHex("02 FF FF FF 11 00 00 00 47 03 00 00 1C 18 00 00 03"),
        FromHex("02 FF FF FF 11 00 00 00 3B 03 00 00 1C 0C 00 00 03"),
        FromHex("02 FF FF FF 15 00 00 00 33 03 00 00 15 00 00 00 01 00 06 00 03"),
        FromHex("02 FF FF FF 15 00 00 00 37 03 00 00 15 00 00 00 07 00 04 00 03"),
        FromHex("02 FF FF FF 15 00 00 00 2D 03 00 00 15 00 00 00 00 00 01 00 03"),
        FromHex("02 FF FF FF 15 00 00 00 33 03 00 00 15 00 00 00 00 00 07 00 03"),
        FromHex("02 FF FF FF 11 00 00 00 29 03 00 00 16 00 00 00 03"),
        Bytes{'$', 'J', 'B', 'O', 'O', 'T', '\r'},
    };
    EXPECT_EQ(serial.writes, expected);
    EXPECT_EQ(stats.messagesSent, expected.size());
    EXPECT_TRUE(link.Resync()) << "the reboot text turns resynchronisation on";
    // The two activate calls ran false then true, and the form stays at the one from the last
    // call.
    EXPECT_TRUE(commands.LoaderFormB());
}

TEST_F(CommandsTest, TextCommandsWithoutTerminatingZero) {
    commands.SendText(text::kOff);
    commands.SendProgramInApp();
    commands.SendDspStart();
    // An erase with the Dsp program type sends a text command chosen by the sector set just before
    // it, giving 3, 4 and 5 for F0, F1 and All.
    for (DspSector s : {DspSector::F0, DspSector::F1, DspSector::All}) {
        commands.SetDspEraseSector(s);
        commands.SendEraseFlash(static_cast<int>(ProgramType::Dsp));
    }
    commands.SendDspDone();
    // The argument 4000000000 is written out in full, and the fields are joined with commas before
    // the line ending.
    commands.SendDspCommand(6, 12, 4000000000ul, "0A:");

    std::vector<std::string> texts;
    for (const auto& w : serial.writes) texts.push_back(AsText(w));
    EXPECT_EQ(texts, (std::vector<std::string>{"$JOFF\r", "$JPRGRMINAPP\r", "$JDSP,1\r\n",
                                               "$JDSP,3\r\n", "$JDSP,4\r\n", "$JDSP,5\r\n",
                                               "$JDSP,7\r\n", "$JDSP,6,12,4000000000,0A:\r\n"}));
}

// System services carry no header, so 600 bytes split into blocks of 256, 256 and 88 at addresses
// 0, 256 and 512.
TEST_F(CommandsTest, SystemServicesTransferOf600Bytes) {
    Bytes image(600);
    std::iota(image.begin(), image.end(), 0);
    commands.BeginTransfer(image.data(), 600, ProgramType::SystemServices, 0);

    // Restart flag 1 starts at block 0; the following calls with error word 0 move on one block
    // each.
    ASSERT_EQ(commands.SendProgramBlock(0, 1), 1);
    ASSERT_EQ(commands.SendProgramBlock(0, 0), 1);
    ASSERT_EQ(commands.SendProgramBlock(0, 0), 1);
    EXPECT_EQ(commands.SendProgramBlock(0, 0), 0);
    ASSERT_EQ(serial.writes.size(), 3u) << "the fourth call sends nothing";

    const uint32_t counts[] = {256, 256, 88};
    for (uint32_t i = 0; i < 3; ++i) {
        const Bytes& p = serial.writes[i];
        SCOPED_TRACE(i);
        // Every block packet is 281 bytes whatever its count: 24 bytes of head, 256 bytes of data
        // and the end byte.
        ASSERT_EQ(p.size(), 281u);
        ExpectWellFormed(p);
        EXPECT_EQ(p[packet::kType], 23);
        EXPECT_EQ(ReadLe16(&p[packet::kSequence]), i);
        EXPECT_EQ(ReadLe32(&p[packet::kBlockAddress]), i * 256);
        EXPECT_EQ(ReadLe32(&p[packet::kBlockCount]), counts[i]);
        EXPECT_TRUE(std::equal(image.begin() + i * 256, image.begin() + i * 256 + counts[i],
                               p.begin() + packet::kBlockData));
        // A short last block is filled with 0xFF up to the end byte, so 168 filler bytes follow
        // the 88 data bytes.
        EXPECT_TRUE(std::all_of(p.begin() + packet::kBlockData + counts[i], p.end() - 1,
                                [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(CommandsTest, ApplicationTransferCarriesTheHeader) {
    // The first 16 bytes are left empty for BeginTransfer to write the application header into;
    // the data follows them.
    Bytes buffer(16 + 1000);
    for (size_t i = 16; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    const uint32_t crc = Crc32Update(buffer.data() + 16, 1000, 0);

    commands.BeginTransfer(buffer.data(), 1000, ProgramType::Application, 35);
    // 1000 data bytes plus the 16-byte header give 1016, which is four blocks with 1016 - 768 =
    // 248 bytes in the last.
    EXPECT_EQ(commands.TransferLength(), 1016u);
    EXPECT_EQ(commands.Remaining(), 1016);

    int sent = 0;
    for (int r = commands.SendProgramBlock(0, 1); r == 1; r = commands.SendProgramBlock(0, 0))
        ++sent;
    EXPECT_EQ(sent, 4);
    ASSERT_EQ(serial.writes.size(), 4u);
    const Bytes& first = serial.writes[0];
    // Expected header: first word 0, then the value passed to BeginTransfer (35), the data length
    // (1000) and the CRC of the data alone.
    Bytes header(16);
    WriteLe32(&header[4], 35);
    WriteLe32(&header[8], 1000);
    WriteLe32(&header[12], crc);
    EXPECT_EQ(Bytes(first.begin() + 24, first.begin() + 40), header);
    // Header bytes 8 to 12 sit at packet offset 32 and hold 1000 as a little-endian word.
    EXPECT_EQ(Bytes(first.begin() + 32, first.begin() + 36), FromHex("E8 03 00 00"));
    // No activate call has run in this fixture, and BeginTransfer then picks the form-B
    // application base.
    EXPECT_EQ(ReadLe32(&first[packet::kBlockAddress]), LoaderCommands::kApplicationBaseFormB);
    EXPECT_EQ(ReadLe32(&serial.writes[3][packet::kBlockCount]), 1016u - 3 * 256);
}

TEST_F(CommandsTest, RestartDoesNotWriteTheHeaderTwice) {
    Bytes buffer(16 + 300, 0x11);
    commands.BeginTransfer(buffer.data(), 300, ProgramType::Application2, 12);
    // The header is captured straight after BeginTransfer; a restart must leave those 16 bytes
    // exactly as they were.
    const Bytes headerAfterBegin(buffer.begin(), buffer.begin() + 16);
    commands.SendProgramBlock(0, 1);
    commands.SendProgramBlock(0, 0);
    commands.SendProgramBlock(0, 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), headerAfterBegin);
    EXPECT_EQ(commands.TransferLength(), 316u);
    EXPECT_EQ(ReadLe32(&serial.writes.back()[packet::kBlockAddress]),
              LoaderCommands::kApplication2BaseDefault);
}

// A nonzero error word resends the current block unchanged and counts it; an error word of 0
// accepts the block and moves on.
TEST_F(CommandsTest, ResendKeepsSequenceAndAddressAndCountsResent) {
    Bytes image(1024, 0x5A);
    commands.BeginTransfer(image.data(), 1024, ProgramType::SystemServices, 0);
    commands.SendProgramBlock(0, 1);
    commands.SendProgramBlock(0, 0);  // block 1
    commands.SendProgramBlock(7, 0);  // resend block 1
    EXPECT_EQ(stats.messagesResent, 1u);
    commands.SendProgramBlock(7, 0);
    EXPECT_EQ(stats.messagesResent, 2u);
    EXPECT_EQ(commands.RetryCount(), 2);
    ASSERT_EQ(serial.writes.size(), 4u);
    EXPECT_EQ(serial.writes[2], serial.writes[1]);
    EXPECT_EQ(serial.writes[3], serial.writes[1]);

    // Acceptance resets RetryCount to 0 and sends block 2, with sequence 2 and address 512.
    commands.SendProgramBlock(0, 0);  // accepted: move on
    EXPECT_EQ(commands.RetryCount(), 0);
    EXPECT_EQ(stats.messagesResent, 2u) << "keeps its last value until a later resend or reset";
    EXPECT_EQ(ReadLe16(&serial.writes[4][packet::kSequence]), 2);
    EXPECT_EQ(ReadLe32(&serial.writes[4][packet::kBlockAddress]), 512u);

    // Restart goes back to block 0 whatever the error word, keeping the retry count.
    commands.SendProgramBlock(3, 0);
    // RetryCount is 1 from the resend of block 2 just before; the restart keeps it and still goes
    // back to block 0, now as a verify packet.
    commands.SendVerifyBlock(9, 1);
    EXPECT_EQ(commands.RetryCount(), 1);
    EXPECT_EQ(commands.BlockNumber(), 0);
    EXPECT_EQ(serial.writes.back()[packet::kType], 25);
    EXPECT_EQ(ReadLe32(&serial.writes.back()[packet::kBlockAddress]), 0u);
}

TEST_F(CommandsTest, FlashBasesByMarkerAndLoaderForm) {
    struct Case {
        const char* marker;
        bool markerWord;
        bool formB;
        uint32_t app;
        uint32_t app2;
    };
    // An unknown marker gives bases that depend on the loader form alone, and a missing marker
    // word makes even a known marker ("PXA1") fall back to the form-A defaults.
    const Case cases[] = {
        {"PXA1", true, true, 0x100000, 0x300000}, {"KST2", true, false, 0x8000, 0x80000},
        {"MX31", true, true, 0x60000, 0x240000},  {"OMAP", true, false, 0x80000, 0x800000},
        {"SITA", true, true, 0x80000, 0x800000},  {"IMX6", true, false, 0x80000, 0x580000},
        {"XXXX", true, true, 0x8000, 0x80000},    {"XXXX", true, false, 0x20000, 0x80000},
        {"PXA1", false, false, 0x20000, 0x80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.marker << c.markerWord << c.formB);
        // The form is set before each pair of transfers, because the bases depend on the last
        // activate call.
        commands.SendActivateLoader(c.formB);
        Bytes buffer(16 + 64, 0);
        // The marker word goes at offset 16 and the four marker characters at offset 20, both
        // inside the image that follows the 16-byte header space.
        if (c.markerWord) WriteLe32(&buffer[16], 0xEA000000);
        std::memcpy(&buffer[20], c.marker, 4);
        commands.BeginTransfer(buffer.data(), 64, ProgramType::Application, 0);
        EXPECT_EQ(commands.FlashAddress(), c.app);
        commands.BeginTransfer(buffer.data(), 64, ProgramType::Application2, 0);
        EXPECT_EQ(commands.FlashAddress(), c.app2);
    }
    // With no image, SelectFlashBases uses the current loader form; the last case ran form A,
    // which gives 0x20000.
    commands.SelectFlashBases(nullptr);
    EXPECT_EQ(commands.ApplicationBase(), 0x20000u);  // last form was A
}

// The block address is taken when the first block is sent and not fixed at BeginTransfer, so a
// form learnt in between takes effect.
TEST_F(CommandsTest, LoaderFormLearntAfterBeginIsUsedAtTheFirstBlock) {
    Bytes buffer(16 + 10, 0);
    commands.BeginTransfer(buffer.data(), 10, ProgramType::Application, 0);
    EXPECT_EQ(commands.FlashAddress(), LoaderCommands::kApplicationBaseFormB);
    commands.SendActivateLoader(false);
    // Clears the activate packet so that writes[0] is the first block.
    serial.writes.clear();
    commands.SendProgramBlock(0, 1);
    EXPECT_EQ(ReadLe32(&serial.writes[0][packet::kBlockAddress]),
              LoaderCommands::kApplicationBaseFormA);
}

// 300 characters become two 256-character lines: the second holds 44 characters plus 212 'F'
// fillers. Each line carries its sum of character codes in decimal.
TEST_F(CommandsTest, DspTextOf300CharactersIsTwoLines) {
    std::string textImage(300, '0');
    for (size_t i = 0; i < textImage.size(); ++i) textImage[i] = "0123456789ABCDEF:"[i % 17];
    auto* bytes = reinterpret_cast<uint8_t*>(textImage.data());

    // Also after "USB Program In App" left 2048-byte blocks behind.
    for (int32_t blockSize : {256, 2048}) {
        SCOPED_TRACE(blockSize);
        serial.writes.clear();
        // A block size of 2048 must still yield 256-character lines.
        commands.SetBlockSize(blockSize);
        commands.BeginTransfer(bytes, 300, ProgramType::Dsp, 0);
        ASSERT_EQ(commands.SendDspDataBlock(0, 1), 1);
        ASSERT_EQ(commands.SendDspDataBlock(0, 0), 1);
        EXPECT_EQ(commands.SendDspDataBlock(0, 0), 0);
        ASSERT_EQ(serial.writes.size(), 2u);

        const std::string line1 = textImage.substr(0, 256);
        const std::string line2 = textImage.substr(256) + std::string(212, 'F');
        auto sum = [](const std::string& s) {
            unsigned long total = 0;
            for (unsigned char c : s) total += c;
            return total;
        };
        EXPECT_EQ(AsText(serial.writes[0]),
                  "$JDSP,6,1," + std::to_string(sum(line1)) + "," + line1 + "\r\n");
        EXPECT_EQ(AsText(serial.writes[1]),
                  "$JDSP,6,2," + std::to_string(sum(line2)) + "," + line2 + "\r\n");
        EXPECT_EQ(line2.size(), 256u);
    }
}

TEST_F(CommandsTest, DspResendRepeatsTheLine) {
    std::string textImage(10, 'A');
    commands.BeginTransfer(reinterpret_cast<uint8_t*>(textImage.data()), 10, ProgramType::Dsp, 0);
    // The line is sent once, then an error word of 4 makes the second call repeat it byte for byte
    // and count one resend.
    commands.SendDspDataBlock(0, 1);
    commands.SendDspDataBlock(4, 0);
    EXPECT_EQ(serial.writes[1], serial.writes[0]);
    EXPECT_EQ(stats.messagesResent, 1u);
}

// With no link open, neither transfers nor short or reboot commands write anything or change the
// sent count.
TEST_F(CommandsTest, NothingSentOrCountedWithNoLinkOpen) {
    link.SetLink(nullptr);
    Bytes image(300, 1);
    commands.BeginTransfer(image.data(), 300, ProgramType::SystemServices, 0);
    commands.SendProgramBlock(0, 1);
    commands.SendActivateLoader(true);
    commands.SendReboot();
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(stats.messagesSent, 0u);
}

}  // namespace
}  // namespace quillon
