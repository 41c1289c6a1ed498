/*
 * Exercises a simulated receiver through a SimHost test harness. The harness holds the receiver
 * `rx` and a simulated `clock`, and it collects the receiver's output bytes in `raw` and timed
 * pieces in `pieces`. Tests build a ReceiverConfig before constructing the host, then power on or
 * capture the loader, send commands, and advance the clock so timers fire and replies come out.
 * The behaviours covered are loader announcement and capture, erase, program and verify transfers,
 * refusals with error words, baud changes, text commands and the in-application programmer, and
 * DSP line programming. Injected faults cover refused, dropped, corrupted, extra and duplicated
 * replies, noise, chunking and power loss. Garbage input and the QuietBytes promise are checked
 * last.
 */
#include "sim/receiver_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace quillon::sim {
namespace {

using namespace testing;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;

// Turns a packet type into the byte that replies carry in their type field, so expectations
// compare like with like.
constexpr uint8_t T(LoaderPacketType t) {
    return static_cast<uint8_t>(t);
}
// Turns an error into the 16-bit word a reply carries; throughout these tests a word of 0 means
// success.
constexpr uint16_t W(ReceiverError e) {
    return static_cast<uint16_t>(e);
}
// Turns an erase selector into the 32-bit value HostErase places in the erase packet.
constexpr uint32_t Sel(EraseSelector s) {
    return static_cast<uint32_t>(s);
}

// ---- loader capture -----------------------------------------------------------------------

struct CaptureCase {
    const char* name;
    LoaderForm form;
    bool alternate;
    // The type every announcement carries; with the alternate code it differs from the type the
    // host must send back to capture.
    LoaderPacketType announced;
    // What the host answers with; the alternate-code cases still answer with the plain activation
    // type of their form.
    LoaderPacketType answer;
};

class LoaderCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(LoaderCapture, AnnouncesUntilAnsweredWithTheSameFormThenReportsBootVersion) {
    const auto& c = GetParam();
    ReceiverConfig config;
    config.form = c.form;
    config.alternateAnnounceCode = c.alternate;
    // Any value works; 47 is checked later as the value field of the version reply that answers
    // the capture.
    config.bootVersion = 47;
    SimHost host(config);
    host.rx.PowerOn();

    host.clock.Advance(config.bootDelay + 250ms);  // announcements at 0, 100, 200 ms
    const auto announcements = host.TakeReplies();
    ASSERT_EQ(announcements.size(), 3u);
    for (const auto& r : announcements) {
        EXPECT_EQ(r.type, T(c.announced));
        EXPECT_EQ(r.word, 0);
    }
    // The first two output pieces are 100 ms apart, which is the announcement period.
    EXPECT_EQ(host.pieces[1].at - host.pieces[0].at, 100u);

    // Command sends the bytes and returns the first reply, or nothing if none arrives in time; a
    // capture is answered with the boot version rather than an echo.
    const auto version = host.Command(HostShort(c.answer));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->type, T(LoaderPacketType::BootVersion));
    EXPECT_EQ(version->value, 47);
    EXPECT_EQ(version->word, 0);
    // From the capture on, the mode is Loader and no longer Announcing.
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Loader);

    host.clock.Advance(3s);  // captured: no more announcements, no fall-back
    EXPECT_TRUE(host.TakeReplies().empty());
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Loader);
}

// Each test's name comes from its case's name field through the lambda.
INSTANTIATE_TEST_SUITE_P(
    Forms, LoaderCapture,
    ::testing::Values(CaptureCase{"FormA", LoaderForm::A, false, LoaderPacketType::ActivateLoaderA,
                                  LoaderPacketType::ActivateLoaderA},
                      CaptureCase{"FormB", LoaderForm::B, false, LoaderPacketType::ActivateLoaderB,
                                  LoaderPacketType::ActivateLoaderB},
                      CaptureCase{"FormAAlternateCode", LoaderForm::A, true,
                                  LoaderPacketType::ActivateLoaderAAlt,
                                  LoaderPacketType::ActivateLoaderA},
                      CaptureCase{"FormBAlternateCode", LoaderForm::B, true,
                                  LoaderPacketType::ActivateLoaderBAlt,
                                  LoaderPacketType::ActivateLoaderB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoaderCapture, NotCapturedFallsBackToTheApplication) {
    ReceiverConfig config;  // form A, window 1500 ms, every 100 ms
    SimHost host(config);
    host.rx.PowerOn();
    // Just past the boot delay, only the announcement at time zero has gone out.
    host.clock.Advance(config.bootDelay + 50ms);
    ASSERT_EQ(host.TakeReplies().size(), 1u);

    // The wrong form does not capture; a boot-version query is answered but does not either.
    EXPECT_FALSE(host.Command(HostShort(LoaderPacketType::ActivateLoaderB), 20ms));
    // The query is answered while still uncaptured, and the mode stays Announcing.
    const auto version = host.Command(HostShort(LoaderPacketType::BootVersion, 0, 8), 20ms);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->type, T(LoaderPacketType::BootVersion));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Announcing);

    // Advancing by the whole window, on top of the time already spent, runs it out.
    host.clock.Advance(config.captureWindow);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
    EXPECT_EQ(host.rx.Counters().announcements, 15u);  // 1500 ms / 100 ms

    // The application talks text, once a second, and ignores loader packets.
    host.ClearOutput();
    // From a cleared buffer, 2500 ms holds two of the once-a-second lines, each ending in a
    // newline.
    host.clock.Advance(2500ms);
    const std::string text(host.raw.begin(), host.raw.end());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with the GGA sentence.
    EXPECT_EQ(text.rfind("$GPGGA,", 0), 0u);
    EXPECT_FALSE(host.Command(HostShort(LoaderPacketType::ActivateLoaderA), 100ms));
}

TEST(LoaderCapture, RebootCommandRestartsTheLoaderFromEveryMode) {
    SimHost host;
    host.Capture();
    // The text command needs only a carriage return; the mode switches to Booting inside Send,
    // before any clock time passes.
    host.Send(Text("$JBOOT\r"));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Booting);
    auto announce = host.AwaitReply();
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->type, T(LoaderPacketType::ActivateLoaderA));

    host.clock.Advance(2s);  // not captured this time
    ASSERT_EQ(host.rx.Mode(), ReceiverMode::Application);
    host.TakeReplies();
    // Leading bytes that belong to no command, and a trailing newline, do not stop the command
    // from being recognised.
    host.Send(Text("noise$JBOOT\r\n"));
    announce = host.AwaitReply();
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->type, T(LoaderPacketType::ActivateLoaderA));
}

// With a restart delay, a restart the host commands is a real boot: silent, then the loader's
// capture window, then the application. A power-on keeps the boot delay.
TEST(LoaderCapture, CommandedRestartWithARestartDelayBootsAsARealReceiver) {
    // Each case pairs a start mode with the bytes that make the receiver restart from that mode.
    struct Case {
        const char* name;
        StartMode start;
        Bytes command;
    };
    // As a host starts the application: the start packet, then "$JBOOT\r" (lost in the boot).
    Bytes startThenBoot = HostShort(LoaderPacketType::StartApplication);
    const Bytes boot = Text("$JBOOT\r");
    // Both go in one Send, so the text follows the start packet straight away.
    startThenBoot.insert(startThenBoot.end(), boot.begin(), boot.end());
    const std::vector<Case> cases = {{"start application", StartMode::Loader, startThenBoot},
                                     {"$JBOOT", StartMode::Application, boot}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverConfig config;
        config.restartDelay = 900ms;
        config.start = c.start;
        SimHost host(config);
        host.rx.PowerOn();
        // Waiting just past the boot delay leaves the receiver out of Booting, so the command
        // meets a running loader or application.
        host.clock.Advance(config.bootDelay + 5ms);
        ASSERT_NE(host.rx.Mode(), ReceiverMode::Booting);
        host.ClearOutput();
        const uint64_t sentAt = host.clock.Now();
        host.Send(c.command);
        // One millisecond short of the restart delay the receiver must still be silent and
        // booting; the next 5 ms bring the announcement exactly 900 ms after the send.
        host.clock.Advance(899ms);
        EXPECT_TRUE(host.raw.empty());
        EXPECT_EQ(host.rx.Mode(), ReceiverMode::Booting);
        const auto announce = host.AwaitReply(5ms);
        ASSERT_TRUE(announce);
        EXPECT_EQ(announce->type, T(LoaderPacketType::ActivateLoaderA));
        EXPECT_EQ(host.pieces.front().at - sentAt, 900u);
        EXPECT_EQ(host.rx.Mode(), ReceiverMode::Announcing);
        // The restarted loader gets a full capture window and, left uncaptured, falls back to the
        // application.
        host.clock.Advance(config.captureWindow);
        EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
    }

    // A power-on (here a power cycle) announces after the boot delay as before.
    ReceiverConfig config;
    config.restartDelay = 900ms;
    SimHost host(config);
    host.rx.PowerOn();
    host.clock.Advance(config.bootDelay);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Announcing);
    // A power cycle counts as a power-on, so the boot delay applies rather than the 900 ms restart
    // delay.
    host.rx.PowerCycle();
    host.clock.Advance(config.bootDelay);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Announcing);
}

// ---- erase, program, verify -----------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    FlashArea area;
    EraseSelector selector;
    bool inApplication;  // the in-application programmer instead of the loader
    LoaderForm form;
    // An empty string keeps the default layout; otherwise the named processor layout is applied.
    const char* processor;
    // The expected base address of the area in the layout in force; the transfer's blocks are
    // addressed from it.
    uint32_t base;
    // The length of the image itself, without the transfer header.
    size_t imageSize;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EraseProgramVerifyLeavesTheImageInFlash) {
    const auto& c = GetParam();
    ReceiverConfig config;
    config.form = c.form;
    // A non-empty processor name must be known; the config then gets both the layout and its
    // application base.
    if (*c.processor) {
        FlashLayout layout;
        ASSERT_TRUE(ApplyProcessorLayout(c.processor, layout));
        config.applicationBase = layout.Base(FlashArea::Application);
        config.layout = layout;
    }
    if (c.inApplication) config.start = StartMode::Application;
    SimHost host(config);
    // The loader works in 256-byte blocks, while the in-application programmer takes 2048-byte
    // blocks.
    uint32_t blockSize = 256;
    if (c.inApplication) {
        host.rx.PowerOn();
        host.clock.Advance(100ms);
        // Output goes off first, then the programmer starts; the mode must change within Send.
        host.Send(Text("$JOFF\r$JPRGRMINAPP\r"));
        ASSERT_EQ(host.rx.Mode(), ReceiverMode::InAppProgrammer);
        blockSize = 2048;
    } else {
        host.Capture();
    }
    EXPECT_EQ(host.rx.BlockSize(), blockSize);
    EXPECT_EQ(host.rx.Flash().Base(c.area), c.base);

    const Bytes image = Pattern(c.imageSize, 7);
    // System-services images go to flash as they are; every other area needs the transfer header
    // in front.
    const bool headed = c.area != FlashArea::SystemServices;
    const Bytes transfer = headed ? WithTransferHeader(image) : image;

    const auto erased = host.Command(HostErase(Sel(c.selector)));
    ASSERT_TRUE(erased);
    EXPECT_EQ(erased->type, T(LoaderPacketType::EraseFlash));
    EXPECT_EQ(erased->word, 0);

    const auto programmed =
        host.Transfer(LoaderPacketType::ProgramFlash, c.base, transfer, blockSize);
    // There is one reply word per block, with the block count rounded up. A 1000-byte image plus
    // its 16-byte header gives (1016 + 255) / 256 = 4 blocks; the empty image still sends its
    // 16-byte header as one block.
    EXPECT_EQ(programmed.size(), (transfer.size() + blockSize - 1) / blockSize);
    EXPECT_THAT(programmed, Each(Eq(0)));
    // The stored image excludes the transfer header, so it equals the bare image.
    EXPECT_EQ(host.rx.Flash().ProgrammedImage(c.area), image);

    const auto verified = host.Transfer(LoaderPacketType::VerifyFlash, c.base, transfer, blockSize);
    EXPECT_THAT(verified, Each(Eq(0)));
    // Verify re-sends the same blocks, so it gets exactly as many replies.
    EXPECT_EQ(verified.size(), programmed.size());
}

// With 4096 - 16 bytes, the Application2 image plus header fills exactly sixteen 256-byte blocks,
// with no short last block; EmptyApplication sends only the header.
INSTANTIATE_TEST_SUITE_P(
    ImageTypes, RoundTrip,
    ::testing::Values(
        RoundTripCase{"ApplicationFormA", FlashArea::Application, EraseSelector::Application, false,
                      LoaderForm::A, "", 0x20000, 1000},
        RoundTripCase{"ApplicationFormB", FlashArea::Application, EraseSelector::Application, false,
                      LoaderForm::B, "", 0x8000, 5000},
        RoundTripCase{"ApplicationProcessorLayout", FlashArea::Application,
                      EraseSelector::Application, false, LoaderForm::A, "PXA1", 0x100000, 3000},
        RoundTripCase{"Application2", FlashArea::Application2, EraseSelector::Application2, false,
                      LoaderForm::A, "", 0x80000, 4096 - 16},
        RoundTripCase{"SystemServicesFormB", FlashArea::SystemServices,
                      EraseSelector::SystemServices, false, LoaderForm::B, "", 0, 65536},
        RoundTripCase{"ApplicationInApplicationProgrammer", FlashArea::Application,
                      EraseSelector::Application, true, LoaderForm::A, "", 0x20000, 10000},
        RoundTripCase{"EmptyApplication", FlashArea::Application, EraseSelector::Application, false,
                      LoaderForm::A, "", 0x20000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Erase, AllSelectorErasesTheThreeLoaderAreasAndTakesItsTime) {
    ReceiverConfig config;
    config.eraseDuration = 400ms;
    SimHost host(config);
    host.Capture();
    for (FlashArea a : {FlashArea::Application, FlashArea::Application2, FlashArea::SystemServices,
                        FlashArea::Dsp}) {
        // One byte at offset 100 in each area gives a programmed extent of 101, so every area
        // reads as written before the erase.
        const uint8_t zero = 0;
        ASSERT_EQ(host.rx.Flash().Program(a, 100, &zero, 1), FlashMemory::WriteResult::Ok);
    }
    host.Send(HostErase(Sel(EraseSelector::All)));
    // After exactly the erase duration no reply is out yet; AwaitReply then waits for it.
    host.clock.Advance(config.eraseDuration);
    EXPECT_TRUE(host.TakeReplies().empty());
    const auto reply = host.AwaitReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->word, 0);
    EXPECT_EQ(host.rx.Flash().ProgrammedExtent(FlashArea::Application), 0u);
    EXPECT_EQ(host.rx.Flash().ProgrammedExtent(FlashArea::Application2), 0u);
    EXPECT_EQ(host.rx.Flash().ProgrammedExtent(FlashArea::SystemServices), 0u);
    EXPECT_EQ(host.rx.Flash().ProgrammedExtent(FlashArea::Dsp), 101u);  // the DSP has its own
}

// ---- refusals ---------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // Drives a captured loader into the situation; returns the error word of the telling reply.
    std::function<uint16_t(SimHost&)> run;
    // The error the reply must carry; the fixture compares its word with what run returned.
    ReceiverError expected;
};

// Returns the last reply word of a transfer, which after retries is the one the host gave up on;
// it returns 0 when nothing was sent.
uint16_t LastWord(const std::vector<uint16_t>& words) {
    return words.empty() ? 0 : words.back();
}

// 700 bytes plus the 16-byte header make 716, which is sent as three 256-byte blocks.
const Bytes kImage = Pattern(700, 3);

// An ASSERT here returns only from this helper, but gtest still records the failure.
void EraseApplication(SimHost& h) {
    const auto r = h.Command(HostErase(Sel(EraseSelector::Application)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->word, 0);
}

// 0xFFFF marks a missing reply, so it cannot be mistaken for the success word 0.
uint16_t WordOf(const std::optional<Reply>& r) {
    return r ? r->word : 0xFFFF;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, AnswersWithTheErrorWord) {
    SimHost host;
    // Every case starts from a captured loader in the default form-A layout.
    host.Capture();
    EXPECT_EQ(GetParam().run(host), W(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"CorruptedBlock",
                    [](SimHost& h) {
                        EraseApplication(h);
                        const Bytes t = WithTransferHeader(kImage);
                        // Block 0 at the application base carries the first 256 bytes of the
                        // headed image, with its checksum stamped before the damage below.
                        Bytes b = HostBlock(LoaderPacketType::ProgramFlash, 0, 0x20000, 256,
                                            t.data(), 256);
                        b[100] ^= 0x40;  // damaged on the line
                        const auto w = WordOf(h.Command(b));
                        // Nothing was written.
                        EXPECT_EQ(h.rx.Flash().ProgrammedExtent(FlashArea::Application), 0u);
                        return w;
                    },
                    ReceiverError::Checksum},
        RefusalCase{"WrongAddress",
                    [](SimHost& h) {
                        EraseApplication(h);
                        // In the default layout no area covers 0x1000000, so the first block is
                        // refused with Address.
                        return LastWord(h.Transfer(LoaderPacketType::ProgramFlash, 0x1000000,
                                                   WithTransferHeader(kImage)));
                    },
                    ReceiverError::Address},
        RefusalCase{"BlockRunsPastTheArea",
                    [](SimHost& h) {
                        // 256 bytes starting 100 below 0x10000 run 156 bytes past that boundary;
                        // no erase comes first, and the reply is still Address.
                        const Bytes data(256, 0);
                        return WordOf(h.Command(HostBlock(LoaderPacketType::ProgramFlash, 5,
                                                          0x10000 - 100, 256, data.data(), 256)));
                    },
                    ReceiverError::Address},
        RefusalCase{"UnerasedArea",
                    [](SimHost& h) {
                        EraseApplication(h);
                        // The first transfer programs the area; the second writes different bytes
                        // over it with no erase in between.
                        h.Transfer(LoaderPacketType::ProgramFlash, 0x20000,
                                   WithTransferHeader(kImage));
                        return LastWord(h.Transfer(LoaderPacketType::ProgramFlash, 0x20000,
                                                   WithTransferHeader(Pattern(700, 4))));
                    },
                    ReceiverError::NotErased},
        RefusalCase{"BadTransferCrc",
                    [](SimHost& h) {
                        EraseApplication(h);
                        Bytes t = WithTransferHeader(kImage);
                        // Flipping a bit at offset 12 of the header leaves every block checksum
                        // valid, because Transfer builds the blocks from the changed bytes. Blocks
                        // 0 and 1 are taken; the mismatch is reported on the last block, which the
                        // host tries four times.
                        t[12] ^= 0x01;
                        const auto words = h.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t);
                        EXPECT_THAT(words, ElementsAre(0, 0, W(ReceiverError::TransferCrc),
                                                       W(ReceiverError::TransferCrc),
                                                       W(ReceiverError::TransferCrc),
                                                       W(ReceiverError::TransferCrc)));
                        return LastWord(words);
                    },
                    ReceiverError::TransferCrc},
        RefusalCase{"TransferLengthBeyondTheArea",
                    [](SimHost& h) {
                        EraseApplication(h);
                        Bytes t = WithTransferHeader(kImage);
                        // Offset 8 of the transfer header holds the transfer length; a length far
                        // beyond the area is refused.
                        WriteLe32(t.data() + 8, 0x7FFFFFF0);
                        return LastWord(h.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t));
                    },
                    ReceiverError::TransferHeader},
        RefusalCase{"DataBeyondTheTransferLength",
                    [](SimHost& h) {
                        EraseApplication(h);
                        Bytes t = WithTransferHeader(kImage);
                        // A stated length of 300 while the image holds 700 bytes: data past the
                        // stated length is refused.
                        WriteLe32(t.data() + 8, 300);
                        return LastWord(h.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t));
                    },
                    ReceiverError::TransferHeader},
        RefusalCase{"ApplicationWithoutTransferHeader",
                    [](SimHost& h) {
                        EraseApplication(h);
                        // Raw bytes where the application area expects a transfer header are
                        // refused.
                        return LastWord(
                            h.Transfer(LoaderPacketType::ProgramFlash, 0x20000, Pattern(600, 9)));
                    },
                    ReceiverError::TransferHeader},
        RefusalCase{"CountLargerThanBlock",
                    [](SimHost& h) {
                        Bytes b = HostBlock(LoaderPacketType::ProgramFlash, 0, 0, 256,
                                            kImage.data(), 256);
                        // The count field now claims 257 bytes in a 256-byte block; restamping the
                        // checksum makes the count, not the checksum, the reason for refusal.
                        WriteLe32(b.data() + packet::kBlockCount, 257);
                        StampPacketChecksum(b.data(), b.size());
                        return WordOf(h.Command(b));
                    },
                    ReceiverError::Count},
        RefusalCase{"VerifyMismatch",
                    [](SimHost& h) {
                        EraseApplication(h);
                        h.Transfer(LoaderPacketType::ProgramFlash, 0x20000,
                                   WithTransferHeader(kImage));
                        Bytes other = WithTransferHeader(kImage);
                        // Offset 600 lies in block 2 (bytes 512 to 767), the last block, so blocks
                        // 0 and 1 verify and block 2 is refused on each of its four tries.
                        other[600] ^= 0x10;
                        const auto words =
                            h.Transfer(LoaderPacketType::VerifyFlash, 0x20000, other);
                        EXPECT_THAT(words, ElementsAre(0, 0, W(ReceiverError::VerifyMismatch),
                                                       W(ReceiverError::VerifyMismatch),
                                                       W(ReceiverError::VerifyMismatch),
                                                       W(ReceiverError::VerifyMismatch)));
                        return LastWord(words);
                    },
                    ReceiverError::VerifyMismatch},
        RefusalCase{"UnknownEraseSelector",
                    [](SimHost& h) { return WordOf(h.Command(HostErase(0x00050003))); },
                    ReceiverError::EraseSelector},
        RefusalCase{"LargeBlocksInTheLoader",
                    [](SimHost& h) {
                        EraseApplication(h);
                        const Bytes t = WithTransferHeader(kImage);
                        // A 2048-byte block size is refused in the loader, which takes 256-byte
                        // blocks.
                        return WordOf(
                            h.Command(HostBlock(LoaderPacketType::ProgramFlash, 0, 0x20000, 2048,
                                                t.data(), static_cast<uint32_t>(t.size()))));
                    },
                    ReceiverError::PacketLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Refusal, RefusedBlockCanBeSentAgainAfterTheCauseIsGone) {
    // A damaged block is not written, so the good copy that follows is taken.
    SimHost host;
    host.Capture();
    EraseApplication(host);
    // 200 bytes plus the header make 216 bytes, which fit in one block.
    const Bytes t = WithTransferHeader(Pattern(200, 1));
    Bytes bad = HostBlock(LoaderPacketType::ProgramFlash, 0, 0x20000, 256, t.data(), 216);
    // Damage done after the checksum was stamped breaks the checksum.
    bad[40] ^= 0xFF;
    EXPECT_EQ(WordOf(host.Command(bad)), W(ReceiverError::Checksum));
    // The refused block was not written, so sending the whole transfer again meets an erased area
    // and succeeds with a single reply.
    EXPECT_THAT(host.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t), ElementsAre(0));
    EXPECT_EQ(host.rx.Flash().ProgrammedImage(FlashArea::Application), Pattern(200, 1));
}

// ---- baud rate, start -------------------------------------------------------------------------

TEST(BaudChange, ConfirmedAtTheOldRateThenApplied) {
    SimHost host;
    host.Capture();
    std::vector<std::string> events;
    // The replaced output keeps filling raw, so Command still sees replies, and it records the
    // rate in force at each write.
    host.rx.output = [&](const uint8_t* p, size_t n) {
        host.raw.insert(host.raw.end(), p, p + n);
        events.push_back("out at " + std::to_string(host.rx.CurrentBaud()));
    };
    host.rx.onBaudChanged = [&](uint32_t b) { events.push_back("rate " + std::to_string(b)); };

    // The tests pair these codes and rates: 24 gives 230400, 12 gives 115200, 6 gives 57600 and 2
    // gives 19200, so code times 9600 is the rate.
    const auto reply = host.Command(HostShort(LoaderPacketType::ChangeBaud, 24));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, T(LoaderPacketType::ChangeBaud));
    EXPECT_EQ(reply->value, 24);
    EXPECT_EQ(reply->word, 0);
    // The confirmation is written at the old rate, and only afterwards does the new rate take
    // effect.
    EXPECT_THAT(events, ElementsAre("out at 19200", "rate 230400"));
    EXPECT_EQ(host.rx.CurrentBaud(), 230400u);

    // Beyond the receiver's highest rate: refused, the reply names the rate still in force.
    const auto refused = host.Command(HostShort(LoaderPacketType::ChangeBaud, 96));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->word, W(ReceiverError::BaudRate));
    EXPECT_EQ(refused->value, 24);
    EXPECT_EQ(host.rx.CurrentBaud(), 230400u);

    // Starting the application restarts the receiver at its initial rate.
    events.clear();
    host.Send(HostShort(LoaderPacketType::StartApplication));
    // The rate falls back at once, inside Send; the mode reaches Application only after the clock
    // moves.
    EXPECT_THAT(events, ElementsAre("rate 19200"));
    host.clock.Advance(100ms);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
}

TEST(BaudChange, HostAnsweringInsideTheOutputCallbackSeesAConsistentReceiver) {
    // In-process a host may react to the confirmation before the callback returns; a restart it
    // causes there must not be followed by the rate switch of the receiver before it.
    SimHost host;
    host.Capture();
    host.rx.output = [&](const uint8_t* p, size_t n) {
        // Only a short ChangeBaud packet, the confirmation, triggers the nested start.
        if (n == packet::kShortLength && p[packet::kType] == T(LoaderPacketType::ChangeBaud)) {
            host.Send(HostShort(LoaderPacketType::StartApplication));
        }
    };
    host.Send(HostShort(LoaderPacketType::ChangeBaud, 12));
    host.clock.Advance(100ms);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
    // The rate switch that would have followed the confirmation is dropped, and the restart's
    // initial rate stands.
    EXPECT_EQ(host.rx.CurrentBaud(), 19200u);
}

// ---- in-application programmer, text commands -------------------------------------------------

TEST(Application, TextCommands) {
    ReceiverConfig config;
    config.start = StartMode::Application;
    SimHost host(config);
    host.rx.PowerOn();
    // 1100 ms is enough for at least one periodic line to appear.
    host.clock.Advance(1100ms);
    EXPECT_FALSE(host.raw.empty());

    host.Send(Text("$JUNKNOWN\r$JOF\r"));  // unknown commands change nothing
    host.ClearOutput();
    host.clock.Advance(1s);
    EXPECT_FALSE(host.raw.empty());

    host.Send(Text("$JOFF\r"));
    host.ClearOutput();
    host.clock.Advance(5s);
    // Five seconds of silence after $JOFF show that the periodic output is off.
    EXPECT_TRUE(host.raw.empty());
    EXPECT_FALSE(host.rx.AppOutputEnabled());

    host.Send(Text("$JPRGRMINAPP\r"));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::InAppProgrammer);
    EXPECT_EQ(host.rx.BlockSize(), 2048u);
    const Bytes small(256, 0);
    // A 256-byte block is refused with PacketLength here, because the programmer takes 2048-byte
    // blocks.
    EXPECT_EQ(WordOf(host.Command(
                  HostBlock(LoaderPacketType::ProgramFlash, 0, 0, 256, small.data(), 256))),
              W(ReceiverError::PacketLength));
    // Start leaves the programmer for the application, which talks again.
    host.Send(HostShort(LoaderPacketType::StartApplication));
    // After the start packet and 1500 ms, the receiver is in the application with its output back
    // on.
    host.clock.Advance(1500ms);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
    EXPECT_TRUE(host.rx.AppOutputEnabled());
}

// ---- DSP ------------------------------------------------------------------------------------

std::string DspLine(uint32_t number, const std::string& text, int sumDelta = 0) {
    // Builds a data line from command 6, the line number, the byte sum of the text in decimal, and
    // then the text; for "AB" the sum is 65 + 66 = 131. sumDelta lets a test send a wrong sum.
    uint64_t sum = 0;
    for (char c : text) sum += static_cast<uint8_t>(c);
    return "$JDSP,6," + std::to_string(number) + "," + std::to_string(sum + sumDelta) + "," + text +
           "\r\n";
}

// The DSP text as the host sends it: 256-character lines, the last padded with 'F'.
std::vector<std::string> DspLines(const std::string& text) {
    std::vector<std::string> lines;
    // The lines.empty() term makes empty text still yield one line, all 'F'. 300 characters give
    // two lines: 256 characters, then 44 followed by 212 'F's.
    for (size_t pos = 0; pos < text.size() || lines.empty(); pos += 256) {
        std::string line = text.substr(pos, 256);
        line.resize(256, 'F');
        lines.push_back(line);
    }
    return lines;
}

class Dsp : public ::testing::Test {
  protected:
    // Each test starts in the application with periodic output switched off, so only replies to
    // the DSP commands come out.
    Dsp() : host(AppConfig()) {
        host.rx.PowerOn();
        host.clock.Advance(50ms);
        host.Send(Text("$JOFF\r"));
    }
    static ReceiverConfig AppConfig() {
        ReceiverConfig c;
        c.start = StartMode::Application;
        return c;
    }
    std::optional<Reply> Cmd(const std::string& s) { return host.Command(Text(s)); }
    SimHost host;
};

TEST_F(Dsp, CommandSequenceProgramsTheDspArea) {
    std::string text;
    // 300 characters cycling through a 17-character alphabet; 300 is not a multiple of 256, so the
    // second line is padded.
    for (int i = 0; i < 300; ++i) text += "0123456789ABCDEF:"[i % 17];
    const auto lines = DspLines(text);
    ASSERT_EQ(lines.size(), 2u);

    // The commands go in the order the receiver accepts them: 1 starts, 3, 4 and 5 erase, 6
    // carries data lines numbered from 1, and 7 finishes.
    auto r = Cmd("$JDSP,1\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, T(LoaderPacketType::DspProgramStart));
    EXPECT_EQ(r->word, 0);
    for (auto [command, type] :
         {std::pair{3, LoaderPacketType::DspEraseF0}, std::pair{4, LoaderPacketType::DspEraseF1},
          std::pair{5, LoaderPacketType::DspEraseAll}}) {
        r = Cmd("$JDSP," + std::to_string(command) + "\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, T(type));
        EXPECT_EQ(r->word, 0);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        r = Cmd(DspLine(static_cast<uint32_t>(i + 1), lines[i]));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, T(LoaderPacketType::DspProgramData));
        EXPECT_EQ(r->word, 0);
    }
    r = Cmd("$JDSP,7\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, T(LoaderPacketType::DspProgramDone));
    EXPECT_EQ(r->word, 0);
    // Finishing leaves DSP mode.
    EXPECT_FALSE(host.rx.DspModeActive());

    const auto stored = host.rx.Flash().ProgrammedImage(FlashArea::Dsp);
    // The area holds both lines as sent, padding included.
    EXPECT_EQ(std::string(stored.begin(), stored.end()), lines[0] + lines[1]);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 300), text);
}

TEST_F(Dsp, LineChecks) {
    const std::string line(256, 'A');
    // Before $JDSP,1 is sent, both data lines and erases are refused.
    EXPECT_EQ(WordOf(Cmd(DspLine(1, line))), W(ReceiverError::DspNotStarted));
    EXPECT_EQ(WordOf(Cmd("$JDSP,5\r\n")), W(ReceiverError::DspNotStarted));
    ASSERT_EQ(WordOf(Cmd("$JDSP,1\r\n")), 0);
    ASSERT_EQ(WordOf(Cmd("$JDSP,5\r\n")), 0);

    EXPECT_EQ(WordOf(Cmd(DspLine(2, line))), W(ReceiverError::DspLineOrder));
    EXPECT_EQ(WordOf(Cmd(DspLine(1, line, +1))), W(ReceiverError::DspLineSum));
    // 2048 characters of text are too long for a line, even with a correct sum.
    EXPECT_EQ(WordOf(Cmd(DspLine(1, std::string(2048, 'A')))), W(ReceiverError::DspLineFormat));
    // A non-numeric sum field is a format error.
    EXPECT_EQ(WordOf(Cmd("$JDSP,6,1,x,AAAA\r\n")), W(ReceiverError::DspLineFormat));
    EXPECT_EQ(WordOf(Cmd("$JDSP,6\r")),
              W(ReceiverError::DspLineFormat));  // shorter than its prefix
    // After the refusals the line is taken, and only the next number follows it.
    EXPECT_EQ(WordOf(Cmd(DspLine(1, line))), 0);
    EXPECT_EQ(WordOf(Cmd(DspLine(1, line))), W(ReceiverError::DspLineOrder));
    EXPECT_EQ(WordOf(Cmd(DspLine(2, line))), 0);

    // Writing again without an erase fails where the characters differ.
    ASSERT_EQ(WordOf(Cmd("$JDSP,1\r\n")), 0);
    // The area now holds 'A's; after a new start with no erase, writing '0's over them is refused.
    EXPECT_EQ(WordOf(Cmd(DspLine(1, std::string(256, '0')))), W(ReceiverError::DspNotErased));
}

// ---- faults -----------------------------------------------------------------------------------

TEST(Faults, ErrorRepliesOnChosenBlocksAndByRate) {
    SimHost host;
    host.Capture();
    EraseApplication(host);
    // Each pair names a block and how many times its reply is refused. 1200 bytes plus the header
    // give 1216 bytes, which is blocks 0 to 4.
    host.rx.Faults().errorOnBlock = {{1, 2}, {3, 4}};
    const Bytes t = WithTransferHeader(Pattern(1200, 5));
    const auto words = host.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t);
    const uint16_t inj = W(ReceiverError::Injected);
    // Block 1 twice refused then taken; block 3 refused four times: the host gives up.
    EXPECT_THAT(words, ElementsAre(0, inj, inj, 0, 0, inj, inj, inj, inj));

    // A new transfer re-arms the faults; a refused block is not written, so the retry works.
    host.rx.Faults().errorOnBlock = {{0, 1}};
    EraseApplication(host);
    // Block 0 is refused once and taken on the retry, followed by blocks 1 to 4: six words in all.
    EXPECT_THAT(host.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t),
                ElementsAre(inj, 0, 0, 0, 0, 0));
    EXPECT_EQ(host.rx.Flash().ProgrammedImage(FlashArea::Application), Pattern(1200, 5));

    host.rx.Faults().errorOnBlock.clear();
    // A rate of 1.0 refuses every reply, so verify block 0 is refused four times and the host
    // stops there.
    host.rx.Faults().errorReplyRate = 1.0;
    EXPECT_THAT(host.Transfer(LoaderPacketType::VerifyFlash, 0x20000, t),
                ElementsAre(inj, inj, inj, inj));
}

TEST(Faults, DroppedAndCorruptedReplies) {
    SimHost host;
    host.Capture();
    EraseApplication(host);
    // Block 2's reply is dropped and block 1's is corrupted; the block numbers are the sequence
    // numbers sent.
    host.rx.Faults().dropReplyOnBlock = {2};
    host.rx.Faults().corruptReplyOnBlock = {1};
    const Bytes t = WithTransferHeader(Pattern(1000, 2));
    auto send = [&](uint16_t seq) {
        // The bytes of block seq: 256, or whatever remains of the 1016-byte transfer, which is 248
        // for block 3.
        const auto n = static_cast<uint32_t>(std::min<size_t>(256, t.size() - seq * 256));
        return host.Command(HostBlock(LoaderPacketType::ProgramFlash, seq, 0x20000 + seq * 256, 256,
                                      t.data() + seq * 256, n),
                            500ms);
    };
    EXPECT_TRUE(send(0));
    const size_t skippedBefore = host.skipped;
    EXPECT_FALSE(send(1));  // the reply came, but with a bad checksum
    EXPECT_FALSE(send(2));  // no reply at all
    EXPECT_TRUE(send(3));
    // The corrupted reply is the only thing the host skipped since block 0: exactly one short
    // packet's bytes.
    EXPECT_EQ(host.skipped - skippedBefore, packet::kShortLength);
    // Both blocks were still programmed.
    EXPECT_TRUE(host.rx.Flash().Matches(FlashArea::Application, 256, t.data() + 256, 512));
}

TEST(Faults, NoiseLatencyAndChunkedDelivery) {
    ReceiverConfig config;
    // The reply latency plus the extra latency put the first piece 25 ms after the send.
    config.replyLatency = 5ms;
    config.faults.extraLatency = 20ms;
    config.faults.noiseBytes = 6;
    config.faults.chunkSize = 4;
    config.faults.chunkGap = 3ms;
    config.start = StartMode::Loader;
    SimHost host(config);
    host.rx.PowerOn();
    host.clock.Advance(config.bootDelay);
    host.pieces.clear();

    const uint64_t sent = host.clock.Now();
    host.Send(HostShort(LoaderPacketType::BootVersion, 0, 8));
    host.clock.Advance(200ms);
    // 6 noise bytes and the 17-byte packet, in pieces of 4 bytes, 3 ms apart, after 25 ms.
    ASSERT_EQ(host.pieces.size(), 6u);
    EXPECT_EQ(host.pieces.front().at - sent, 25u);
    for (size_t i = 1; i < host.pieces.size(); ++i) {
        EXPECT_EQ(host.pieces[i].at - host.pieces[i - 1].at, 3u);
        EXPECT_LE(host.pieces[i].bytes.size(), 4u);
    }
    ASSERT_EQ(host.raw.size(), 23u);
    // Here the noise holds no start byte, so the host skips exactly those 6 bytes before the
    // reply.
    EXPECT_EQ(std::count(host.raw.begin(), host.raw.begin() + 6, packet::kStartByte), 0);
    const auto replies = host.TakeReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, T(LoaderPacketType::BootVersion));
    EXPECT_EQ(host.skipped, 6u);
}

TEST(Faults, PowerLossAfterBlock) {
    SimHost host;
    host.Capture();
    EraseApplication(host);
    // The power goes after block 2 is written. Blocks 0 and 1 get replies and block 2 gets none,
    // which Transfer reports as 0xFFFF, with no retry after it.
    host.rx.Faults().powerLossAfterBlock = 2;
    const Bytes t = WithTransferHeader(Pattern(2000, 8));
    const auto words = host.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t);
    EXPECT_THAT(words, ElementsAre(0, 0, 0xFFFF));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Off);
    // Three blocks of 256 bytes reached flash.
    EXPECT_EQ(host.rx.Flash().ProgrammedExtent(FlashArea::Application), 3u * 256);
    // While off, the receiver answers nothing, even within three seconds.
    EXPECT_FALSE(host.Command(HostShort(LoaderPacketType::BootVersion, 0, 8), 3s));

    // Power returns: the loader announces again. The flash kept blocks 0 to 2; writing the same
    // image again over them is allowed (no bit has to be set) and completes it.
    host.rx.PowerCycle();
    const auto announce = host.AwaitReply();
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->type, T(LoaderPacketType::ActivateLoaderA));
    host.Send(HostShort(LoaderPacketType::ActivateLoaderA));
    host.clock.Advance(100ms);
    // The capture reply is discarded, so Transfer sees only its own replies.
    host.TakeReplies();
    EXPECT_THAT(host.Transfer(LoaderPacketType::ProgramFlash, 0x20000, t), Each(Eq(0)));
    EXPECT_EQ(host.rx.Flash().ProgrammedImage(FlashArea::Application), Pattern(2000, 8));
}

TEST(Faults, PowerReturnsByItself) {
    SimHost host;
    host.Capture();
    EraseApplication(host);
    // The power goes right after block 0; with powerOnAfterLoss set, it comes back by itself
    // exactly 500 ms later.
    host.rx.Faults().powerLossAfterBlock = 0;
    host.rx.Faults().powerOnAfterLoss = 500ms;
    const Bytes t = WithTransferHeader(kImage);
    host.Send(HostBlock(LoaderPacketType::ProgramFlash, 0, 0x20000, 256, t.data(), 256));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Off);
    host.clock.Advance(499ms);
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Off);
    host.clock.Advance(1ms);
    EXPECT_NE(host.rx.Mode(), ReceiverMode::Off);
    // The count of two includes the restart when power returned.
    EXPECT_EQ(host.rx.Counters().restarts, 2u);
}

// ---- duplicated and extra packets -------------------------------------------------------------

// Sends one command (or none), gives the receiver all the time it needs, and appends the type of
// every packet that came out. Nothing may come out before the clock moves.
void Step(SimHost& host, const Bytes& command, std::vector<uint8_t>& types,
          std::chrono::milliseconds wait = 400ms) {
    const size_t before = host.raw.size();
    host.Send(command);
    EXPECT_EQ(host.raw.size(), before) << "output from within Receive()";
    host.clock.Advance(wait);
    // Only complete replies are collected, and their types are appended in arrival order.
    for (const auto& r : host.TakeReplies()) types.push_back(r.type);
}

// A loader session: the first announcement, capture, erase, a baud change, then a program and a
// verify transfer of three blocks.
std::vector<uint8_t> LoaderSession(SimHost& host) {
    std::vector<uint8_t> types;
    host.rx.PowerOn();
    Step(host, {}, types, 70ms);  // the first announcement only
    Step(host, HostShort(LoaderPacketType::ActivateLoaderA), types);
    Step(host, HostErase(Sel(EraseSelector::Application)), types);
    Step(host, HostShort(LoaderPacketType::ChangeBaud, 12), types);
    const Bytes t = WithTransferHeader(Pattern(600, 4));  // 616 bytes: blocks 0 to 2
    for (auto type : {LoaderPacketType::ProgramFlash, LoaderPacketType::VerifyFlash}) {
        for (uint16_t seq = 0; seq < 3; ++seq) {
            // The 616-byte transfer splits into blocks of 256, 256 and 104 bytes.
            const auto n = static_cast<uint32_t>(std::min<size_t>(256, t.size() - seq * 256u));
            Step(host, HostBlock(type, seq, 0x20000 + seq * 256u, 256, t.data() + seq * 256, n),
                 types);
        }
    }
    return types;
}

// A DSP session in the application: start, erase all, two data lines, done.
std::vector<uint8_t> DspSession(SimHost& host) {
    std::vector<uint8_t> types;
    host.rx.PowerOn();
    host.clock.Advance(50ms);
    // Output goes off first, so only replies are collected.
    Step(host, Text("$JOFF\r"), types);
    Step(host, Text("$JDSP,1\r\n"), types);
    Step(host, Text("$JDSP,5\r\n"), types);
    // 300 'A's give two padded lines.
    const auto lines = DspLines(std::string(300, 'A'));
    Step(host, Text(DspLine(1, lines[0])), types);
    Step(host, Text(DspLine(2, lines[1])), types);
    Step(host, Text("$JDSP,7\r\n"), types);
    return types;
}

// Short names for the reply types that the expected sequences below are built from.
constexpr uint8_t kAnn = T(LoaderPacketType::ActivateLoaderA);
constexpr uint8_t kBoot = T(LoaderPacketType::BootVersion);
constexpr uint8_t kErase = T(LoaderPacketType::EraseFlash);
constexpr uint8_t kBaud = T(LoaderPacketType::ChangeBaud);
constexpr uint8_t kProg = T(LoaderPacketType::ProgramFlash);
constexpr uint8_t kVer = T(LoaderPacketType::VerifyFlash);
constexpr uint8_t kDStart = T(LoaderPacketType::DspProgramStart);
constexpr uint8_t kDErase = T(LoaderPacketType::DspEraseAll);
constexpr uint8_t kDData = T(LoaderPacketType::DspProgramData);
constexpr uint8_t kDDone = T(LoaderPacketType::DspProgramDone);

struct PacketFaultCase {
    const char* name;
    bool dsp;  // the DSP session instead of the loader session
    // Faults armed from the start through the config.
    FaultConfig faults;
    std::vector<uint8_t> expected;  // packet types in the order the host sees them
    // The number of injected packets, each also logged once with the fault prefix. In Twice, the
    // duplicated boot version and three program replies make 4; in TwiceAppliesToExtraPacketsToo,
    // the announcement copy, the confirmation copy, the extra confirmation and its copy make 4.
    uint32_t injected;
};

// Builds a fault config in which only the extra packets and the kinds sent twice are set.
FaultConfig Extras(std::vector<ExtraPacket> extras, std::set<PacketKind> twice = {}) {
    FaultConfig f;
    f.extraPackets = std::move(extras);
    f.sendTwice = std::move(twice);
    return f;
}

// Adds chunked, noisy delivery on top; the host must still see the same packet sequence.
FaultConfig ChunkedNoisy(FaultConfig f) {
    f.chunkSize = 5;
    f.chunkGap = 1ms;
    f.noiseBytes = 3;
    return f;
}

// Adds a corrupted reply on one block; the host drops it, so that reply's type is missing from the
// sequence.
FaultConfig CorruptOnBlock(FaultConfig f, uint32_t block) {
    f.corruptReplyOnBlock = {block};
    return f;
}

// gtest uses this to print a case by its name in failure messages.
void PrintTo(const PacketFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class PacketFaults : public ::testing::TestWithParam<PacketFaultCase> {};

TEST_P(PacketFaults, HostSeesExactlyThisSequence) {
    const auto& c = GetParam();
    ReceiverConfig config;
    config.faults = c.faults;
    if (c.dsp) config.start = StartMode::Application;
    SimHost host(config);
    uint32_t faultLines = 0;
    // A line counts when it starts with "fault: "; the bool adds as 0 or 1.
    host.rx.log = [&](const std::string& line) { faultLines += line.rfind("fault: ", 0) == 0; };

    const auto types = c.dsp ? DspSession(host) : LoaderSession(host);
    EXPECT_THAT(types, ElementsAreArray(c.expected));
    EXPECT_EQ(host.rx.Counters().injectedPackets, c.injected);
    EXPECT_EQ(faultLines, c.injected);
    EXPECT_EQ(host.rx.Counters().errorReplies, 0u);  // extra packets are success replies
}

using PK = PacketKind;
using EM = ExtraMoment;

// An extra packet goes out right after the reply of its moment, in the order listed; with
// {Program, Erase}, kProg follows kErase. In ExtraFollowsACorruptedReply both block-1 replies,
// program and verify, are corrupted and vanish, yet the extra erase reply still follows the
// program one. In the DSP cases, Block 0 means the first data line.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketFaults,
    ::testing::Values(
        PacketFaultCase{"Undisturbed",
                        false,
                        {},
                        {kAnn, kBoot, kErase, kBaud, kProg, kProg, kProg, kVer, kVer, kVer},
                        0},
        PacketFaultCase{"AnnouncementCrossesTheCapture",
                        false,
                        Extras({{PK::Announce, EM::Capture}}),
                        {kAnn, kAnn, kBoot, kErase, kBaud, kProg, kProg, kProg, kVer, kVer, kVer},
                        1},
        PacketFaultCase{"SecondBootVersionAtCapture",
                        false,
                        Extras({{PK::BootVersion, EM::Capture}}),
                        {kAnn, kBoot, kBoot, kErase, kBaud, kProg, kProg, kProg, kVer, kVer, kVer},
                        1},
        PacketFaultCase{"ProgramReplyAfterTheEraseReply",
                        false,
                        Extras({{PK::Program, EM::Erase}}),
                        {kAnn, kBoot, kErase, kProg, kBaud, kProg, kProg, kProg, kVer, kVer, kVer},
                        1},
        PacketFaultCase{"BootVersionAfterTheBaudChange",
                        false,
                        Extras({{PK::BootVersion, EM::Baud}}),
                        {kAnn, kBoot, kErase, kBaud, kBoot, kProg, kProg, kProg, kVer, kVer, kVer},
                        1},
        // Block 1 comes again in the verify transfer: once per restart means not there.
        PacketFaultCase{"LateEraseReplyDuringTheTransfer",
                        false,
                        Extras({{PK::Erase, EM::Block, 1}}),
                        {kAnn, kBoot, kErase, kBaud, kProg, kProg, kErase, kProg, kVer, kVer, kVer},
                        1},
        PacketFaultCase{"ExtraFollowsACorruptedReply",
                        false,
                        CorruptOnBlock(Extras({{PK::Erase, EM::Block, 1}}), 1),
                        {kAnn, kBoot, kErase, kBaud, kProg, kErase, kProg, kVer, kVer},
                        1},
        PacketFaultCase{
            "TwoExtrasAtOneMomentInTheirOrder",
            false,
            Extras({{PK::Verify, EM::Block, 0}, {PK::Announce, EM::Block, 0}}),
            {kAnn, kBoot, kErase, kBaud, kProg, kVer, kAnn, kProg, kProg, kVer, kVer, kVer},
            2},
        PacketFaultCase{"Twice",
                        false,
                        Extras({}, {PK::BootVersion, PK::Program}),
                        {kAnn, kBoot, kBoot, kErase, kBaud, kProg, kProg, kProg, kProg, kProg,
                         kProg, kVer, kVer, kVer},
                        4},
        PacketFaultCase{"TwiceAppliesToExtraPacketsToo",
                        false,
                        Extras({{PK::Baud, EM::Baud}}, {PK::Announce, PK::Baud}),
                        {kAnn, kAnn, kBoot, kErase, kBaud, kBaud, kBaud, kBaud, kProg, kProg, kProg,
                         kVer, kVer, kVer},
                        4},
        PacketFaultCase{
            "ChunkedAndNoisy",
            false,
            ChunkedNoisy(Extras({{PK::Announce, EM::Capture}, {PK::Erase, EM::Block, 1}},
                                {PK::Verify})),
            {kAnn, kAnn, kBoot, kErase, kBaud, kProg, kProg, kErase, kProg, kVer, kVer, kVer, kVer,
             kVer, kVer},
            5},
        PacketFaultCase{"DspTwice",
                        true,
                        Extras({}, {PK::DspErase, PK::DspData}),
                        {kDStart, kDErase, kDErase, kDData, kDData, kDData, kDData, kDDone},
                        3},
        PacketFaultCase{"DspExtrasAfterEraseAndFirstLine",
                        true,
                        Extras({{PK::DspDone, EM::Block, 0}, {PK::DspStart, EM::Erase}}),
                        {kDStart, kDErase, kDStart, kDData, kDDone, kDData, kDDone},
                        2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFaults, ExtraPacketsCarryWhatAGoodOneWouldAndFollowTheRateSwitch) {
    ReceiverConfig config;
    config.form = LoaderForm::B;
    config.alternateAnnounceCode = true;
    config.bootVersion = 44;
    config.bootVersionWord = 3;
    config.faults.extraPackets = {{PacketKind::Baud, ExtraMoment::Erase},
                                  {PacketKind::Baud, ExtraMoment::Baud},
                                  {PacketKind::Announce, ExtraMoment::Baud},
                                  {PacketKind::BootVersion, ExtraMoment::Baud}};
    SimHost host(config);
    std::vector<std::string> faultLog;
    host.rx.log = [&](const std::string& line) {
        if (line.rfind("fault: ", 0) == 0) faultLog.push_back(line);
    };
    host.Capture();
    std::vector<uint32_t> rates;
    host.rx.output = [&](const uint8_t* p, size_t n) {
        host.raw.insert(host.raw.end(), p, p + n);
        rates.push_back(host.rx.CurrentBaud());
    };

    // Both commands go in before the clock moves. The six replies are the erase reply, the extra
    // confirmation, the real confirmation, and three extras after it.
    host.Send(HostErase(Sel(EraseSelector::Application)));
    host.Send(HostShort(LoaderPacketType::ChangeBaud, 12));
    host.clock.Advance(1s);
    const auto r = host.TakeReplies();
    ASSERT_EQ(r.size(), 6u);
    // The rate in force, as a confirmation encodes it: 19200 before the change, 115200 after.
    EXPECT_EQ(r[1].type, kBaud);
    EXPECT_EQ(r[1].value, 2);
    EXPECT_EQ(r[1].word, 0);
    EXPECT_EQ(r[2].type, kBaud);  // the real confirmation
    EXPECT_EQ(r[3].type, kBaud);
    EXPECT_EQ(r[3].value, 12);
    EXPECT_EQ(r[3].word, 0);
    // The extra announcement uses the configured form and alternate code.
    EXPECT_EQ(r[4].type, T(LoaderPacketType::ActivateLoaderBAlt));
    EXPECT_EQ(r[4].word, 0);
    EXPECT_EQ(r[5].type, kBoot);
    EXPECT_EQ(r[5].value, 44);
    // The extra boot version carries the configured value and word.
    EXPECT_EQ(r[5].word, 3);
    // The erase reply, the first extra and the real confirmation go out at 19200; the three extras
    // at the baud moment follow the switch, at 115200.
    EXPECT_THAT(rates, ElementsAre(19200, 19200, 19200, 115200, 115200, 115200));
    EXPECT_THAT(faultLog,
                ElementsAre("fault: extra baud at erase", "fault: extra baud at baud",
                            "fault: extra announce at baud", "fault: extra boot-version at baud"));
    EXPECT_EQ(host.rx.Counters().errorReplies, 0u);
}

TEST(PacketFaults, ExtraGoesOutOncePerRestartAndAfterARefusedBlockToo) {
    ReceiverConfig config;
    config.faults.extraPackets = {{PacketKind::Announce, ExtraMoment::Capture},
                                  {PacketKind::BootVersion, ExtraMoment::Block, 0}};
    // Block 0's reply is refused once per transfer.
    config.faults.errorOnBlock = {{0, 1}};
    SimHost host(config);
    const Bytes t = WithTransferHeader(Pattern(100, 6));
    // The whole 116-byte transfer goes in one block; block1 follows with a count of 0.
    const Bytes block0 = HostBlock(LoaderPacketType::VerifyFlash, 0, 0x20000, 256, t.data(),
                                   static_cast<uint32_t>(t.size()));
    const Bytes block1 = HostBlock(LoaderPacketType::VerifyFlash, 1, 0x20100, 256, t.data(), 0);
    for (int power = 0; power < 2; ++power) {
        SCOPED_TRACE(power);
        std::vector<uint8_t> types;
        if (power == 0) {
            host.rx.PowerOn();
        } else {
            // The second round restarts through the text command instead of a power-on.
            host.Send(Text("$JBOOT\r"));
        }
        // Only the first announcement falls within 70 ms.
        Step(host, {}, types, 70ms);
        Step(host, HostShort(LoaderPacketType::ActivateLoaderA), types);
        Step(host, block0, types);  // refused (injected): the extra follows that reply
        Step(host, block0, types);
        Step(host, block1, types);
        Step(host, block0, types);  // a new transfer: block 0 refused again, but no extra
        // The sequence is the announcement, the extra announcement at capture, the capture reply,
        // the refused verify of block 0, the extra boot version, and then three verify replies.
        EXPECT_THAT(types, ElementsAre(kAnn, kAnn, kBoot, kVer, kBoot, kVer, kVer, kVer));
    }
    // Two extras per round, over two rounds.
    EXPECT_EQ(host.rx.Counters().injectedPackets, 4u);
}

TEST(PacketFaults, TwiceRepeatsTheSameBytesAndSwitchesTheRateAfterBoth) {
    ReceiverConfig config;
    config.start = StartMode::Loader;
    config.faults.noiseBytes = 4;
    config.faults.sendTwice = {PacketKind::Baud};
    SimHost host(config);
    host.rx.PowerOn();
    host.clock.Advance(config.bootDelay);
    std::vector<uint32_t> rates;
    host.rx.output = [&](const uint8_t* p, size_t n) {
        host.raw.insert(host.raw.end(), p, p + n);
        rates.push_back(host.rx.CurrentBaud());
    };
    host.Send(HostShort(LoaderPacketType::ChangeBaud, 6));
    host.clock.Advance(100ms);
    // Each copy is 4 noise bytes plus one short packet; the two halves must match byte for byte,
    // noise included.
    ASSERT_EQ(host.raw.size(), 2 * (4 + packet::kShortLength));
    const auto half = host.raw.begin() + static_cast<ptrdiff_t>(host.raw.size() / 2);
    EXPECT_TRUE(std::equal(host.raw.begin(), half, half, host.raw.end()));
    // Both copies go out at the old rate; the switch to 57600 comes after the second.
    EXPECT_THAT(rates, ElementsAre(19200, 19200));
    EXPECT_EQ(host.rx.CurrentBaud(), 57600u);
    // Both copies count as sent, and one of them counts as injected.
    EXPECT_EQ(host.rx.Counters().packetsSent, 2u);
    EXPECT_EQ(host.rx.Counters().injectedPackets, 1u);
}

TEST(PacketFaults, HostRestartingInsideTheOutputCallbackEndsTheSlot) {
    // What was to follow the confirmation belongs to the receiver before the restart: neither
    // its second copy nor the extra packet may come out, and the rate stays the initial one.
    ReceiverConfig config;
    config.faults.sendTwice = {PacketKind::Baud};
    config.faults.extraPackets = {{PacketKind::BootVersion, ExtraMoment::Baud}};
    SimHost host(config);
    host.Capture();
    std::vector<uint8_t> sent;
    host.rx.output = [&](const uint8_t* p, size_t n) {
        // Only short packets are recorded.
        if (n != packet::kShortLength) return;
        sent.push_back(p[packet::kType]);
        if (p[packet::kType] == kBaud) host.Send(HostShort(LoaderPacketType::StartApplication));
    };
    host.Send(HostShort(LoaderPacketType::ChangeBaud, 12));
    host.clock.Advance(100ms);
    EXPECT_THAT(sent, ElementsAre(kBaud));
    EXPECT_EQ(host.rx.Mode(), ReceiverMode::Application);
    EXPECT_EQ(host.rx.CurrentBaud(), 19200u);
}

// ---- bad input --------------------------------------------------------------------------------

Bytes Garbage(uint32_t seed) {
    // Random bytes mixed with pieces that look like the start of something.
    const Bytes pieces[] = {
        {0x02},
        {0x02, 0xFF, 0xFF, 0xFF, 0x19, 0x01, 0x00, 0x00},  // a block header that stops short
        {0x02, 0xFF, 0xFF, 0xFF, 0x11, 0x00},
        {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // length 65535
        Text("$JDSP,6,1,"),
        Text("$JDSP,"),
        Text("$JDSP,6,99999999999999999999,1,A\r"),
        Text("$JDSP,9\r\n"),
        Text("$JDSP,6\r"),
        Text("$JBOO\r"),
        Text(std::string(5000, 'A') + "\r"),  // overlong line
        Text("$J\r\n"),
    };
    // Each byte of a 60000-byte pattern is copied, except that a byte that is a multiple of 50 is
    // replaced by a piece chosen from its value divided by 50, modulo the number of pieces.
    Bytes out;
    const Bytes noise = Pattern(60000, seed);
    for (size_t i = 0; i < noise.size(); ++i) {
        if (noise[i] % 50 == 0) {
            const auto& p = pieces[noise[i] / 50 % std::size(pieces)];
            out.insert(out.end(), p.begin(), p.end());
        } else {
            out.push_back(noise[i]);
        }
    }
    return out;
}

class BadInput : public ::testing::TestWithParam<StartMode> {};

TEST_P(BadInput, IsSurvivedAndTheReceiverStillAnswers) {
    ReceiverConfig config;
    config.start = GetParam();
    SimHost host(config);
    host.rx.PowerOn();
    host.clock.Advance(50ms);
    const ReceiverMode mode = host.rx.Mode();
    // Four different streams are fed in 997-byte chunks with a millisecond between them, so pieces
    // are split across chunk boundaries at changing places.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const Bytes g = Garbage(seed);
        for (size_t pos = 0; pos < g.size(); pos += 997) {
            // Receive is called directly rather than through Send.
            host.rx.Receive(g.data() + pos, std::min<size_t>(997, g.size() - pos));
            host.clock.Advance(1ms);
        }
    }
    host.clock.Advance(1s);
    // The garbage must not change the mode.
    EXPECT_EQ(host.rx.Mode(), mode);
    host.TakeReplies();
    const auto answer = mode == ReceiverMode::Application
                            ? host.Command(Text("\r$JDSP,1\r\n"))
                            : host.Command(HostShort(LoaderPacketType::BootVersion, 0, 8));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, mode == ReceiverMode::Application ? T(LoaderPacketType::DspProgramStart)
                                                              : T(LoaderPacketType::BootVersion));
}

INSTANTIATE_TEST_SUITE_P(Modes, BadInput,
                         ::testing::Values(StartMode::Loader, StartMode::Application));

TEST(BadInput, TruncatedPacketIsDroppedAfterAPause) {
    ReceiverConfig config;
    config.start = StartMode::Loader;
    SimHost host(config);
    host.rx.PowerOn();
    host.clock.Advance(50ms);
    const Bytes full = HostShort(LoaderPacketType::BootVersion, 0, 8);
    // Ten bytes of a short packet are sent, then a silence longer than the gap timeout.
    host.Send(Bytes(full.begin(), full.begin() + 10));
    host.clock.Advance(config.packetGapTimeout + 1ms);
    const auto reply = host.Command(full);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, T(LoaderPacketType::BootVersion));
    // The truncated start is counted once as rejected and does not spoil the full packet that
    // follows.
    EXPECT_EQ(host.rx.Counters().packetsRejected, 1u);
}

// What the host can tell about the receiver between two of its bytes.
struct Observed {
    // Counters, mode, pending timers and output length; a quiet byte must leave every one of them
    // as it was.
    uint32_t accepted, rejected, textCommands;
    ReceiverMode mode;
    size_t timers, sent;
    // The defaulted equality compares every field.
    bool operator==(const Observed&) const = default;
};

Observed Look(const SimHost& host) {
    const ReceiverCounters& c = host.rx.Counters();
    return {c.packetsAccepted, c.packetsRejected,         c.textCommands,
            host.rx.Mode(),    host.clock.ActiveTimers(), host.raw.size()};
}

// A driver may hold back the bytes QuietBytes() names and give them with the byte after them:
// none of them may change anything, whatever the stream, whether or not it shows the model the
// bytes coming next.
TEST(QuietBytes, ChangeNothingSoTheyMayComeLate) {
    const Bytes data = Pattern(256, 7);
    Bytes badLength = HostShort(LoaderPacketType::BootVersion);
    // A short boot-version packet whose length field says 99.
    WriteLe16(badLength.data() + packet::kLength, 99);
    const std::pair<const char*, Bytes> pieces[] = {
        {"block", HostBlock(LoaderPacketType::ProgramFlash, 0, 0x20000, 256, data.data(), 256)},
        {"noise", Bytes{0x55, 0x66, packet::kEndByte}},
        {"length not taken", badLength},
        {"short packet", HostShort(LoaderPacketType::BootVersion)},
        {"truncated packet", Bytes(data.begin(), data.begin() + 9)},
        {"erase", HostErase(1)},
    };
    for (const bool lookAhead : {false, true}) {
        SCOPED_TRACE(lookAhead ? "with the next bytes shown" : "blind");
        SimHost host;
        host.Capture();
        for (const auto& [what, bytes] : pieces) {
            size_t quiet = 0;
            for (size_t i = 0; i < bytes.size();) {
                // With look-ahead, the model is shown up to kQuietLookAhead of the coming bytes;
                // blind, it is shown none.
                const size_t shown =
                    lookAhead ? std::min(ReceiverModel::kQuietLookAhead, bytes.size() - i) : 0;
                // q is how many of the next bytes the model promises will change nothing.
                const size_t q = host.rx.QuietBytes({bytes.data() + i, shown});
                const Observed before = Look(host);
                // Each promised byte goes alone and must leave the snapshot unchanged; i advances
                // inside this loop.
                for (size_t k = 0; k < q && i < bytes.size(); ++k, ++i, ++quiet) {
                    host.Send({bytes[i]});
                    ASSERT_EQ(Look(host), before) << what << ": byte " << i << " was called quiet";
                }
                // The byte after the quiet run is the one that may act, and it is sent without a
                // check.
                if (i < bytes.size()) host.Send({bytes[i++]});
            }
            if (std::string(what) == "block") {
                // Blind, the start byte, the length and the last byte need a look each.
                EXPECT_EQ(quiet, bytes.size() - (lookAhead ? 1 : 3)) << what;
                EXPECT_EQ(host.rx.Counters().packetsAccepted, 2u) << "the capture and the block";
            }
            host.clock.Advance(10ms);
        }
    }
    // Text goes byte by byte: a command acts on its last character.
    ReceiverConfig inApp;
    inApp.start = StartMode::Application;
    SimHost app(inApp);
    app.rx.PowerOn();
    for (const uint8_t byte : Text("$JOFF\r")) {
        // In the application, QuietBytes() with no argument is 0 before every character of the
        // command.
        EXPECT_EQ(app.rx.QuietBytes(), 0u);
        app.Send({byte});
    }
}

}  // namespace
}  // namespace quillon::sim
