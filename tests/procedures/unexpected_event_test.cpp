// Receiver packets that arrive when no step waits for them: duplicates, late replies and packets
// from nowhere, delivered at each waiting point of the procedures. Every run must end with the
// flash equal to the file and a completed outcome, or with a named failure; never with a
// success that the receiver did not confirm.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine_harness.h"
#include "firmware/sample_firmware.h"
#include "tests/protocol/test_bytes.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using sim::FlashArea;
using testing::EngineHarness;
using testing::ReceiverPacket;

// Packet type codes as the receiver sends them; the harness's record of sent commands uses the
// same numbers, for example "T21" once the erase request has gone out and kErase replies to it.
constexpr uint8_t kAnnounceA = 7;
constexpr uint8_t kErase = 21;
constexpr uint8_t kProgram = 23;
constexpr uint8_t kVerify = 25;
constexpr uint8_t kBootVersion = 27;
constexpr uint8_t kBaud = 28;
constexpr uint8_t kDspStart = 129;
// 230400 / 9600 gives 24, the value byte of a rate confirmation; the link test reads a type-28
// packet carrying 24 as 230400.
constexpr uint8_t kBaud230400 = 230400 / 9600;

// Every test builds its file here with the same fixed marker strings, so only the size changes the
// image that the flash is compared against.
std::vector<uint8_t> SampleApp(size_t size) {
    return MakeSampleApplication(size, "0348", "KT2");
}

// Counts exact matches only, so a "T23#2" entry never counts as "T23#0".
size_t Count(const std::vector<std::string>& sent, const std::string& what) {
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), what));
}

// Searches everything sent since the harness was built, not only what the current procedure sent.
bool HasSent(EngineHarness& h, const std::string& what) {
    return Count(h.Sent(), what) > 0;
}

// EraseAndProgram starts from an unprogrammed run; Verify first runs a full program so that the
// verify has a matching flash to check.
enum class Run { EraseAndProgram, Verify };

struct Row {
    const char* name;
    Run run;
    bool activateLoader;
    std::function<bool(EngineHarness&)> moment;  // inject once this holds
    // For kErase this number goes into the packet's error word instead of its value byte; the
    // injection loop makes that swap.
    uint8_t type;
    uint8_t value;
    // Number of identical copies injected back to back at the chosen moment.
    int times;
    // A refusal counts as an error report of the receiver even when no step waited for it.
    Outcome outcome = Outcome::Done;
};

// Waiting points, by what the host sent last.
bool AfterReboot(EngineHarness& h) {
    return HasSent(h, "$JBOOT");
}
bool AfterCapture(EngineHarness& h) {
    return HasSent(h, "T7");
}
bool AfterBaudRequest(EngineHarness& h) {
    return HasSent(h, "T28");
}
// Narrower than AfterBaudRequest: the rate request must be out and the engine must still report
// Waiting.
bool DuringBaudSettle(EngineHarness& h) {
    return HasSent(h, "T28") && h.Engine().Waiting();
}
bool AfterErase(EngineHarness& h) {
    return HasSent(h, "T21");
}
// Holds once the program command tagged #2 has gone out, so the transfer is already past its first
// blocks.
bool DuringProgram(EngineHarness& h) {
    return HasSent(h, "T23#2");
}
bool DuringVerify(EngineHarness& h) {
    return HasSent(h, "T25#2");
}

// Each row injects a packet at one waiting point, then requires one report with the row's outcome,
// the flash equal to the file, the injected packets counted as ignored and no once-only command
// sent twice.
TEST(UnexpectedEvents, NoPacketOutsideItsStepEndsOrRedirectsAProcedure) {
    const Row rows[] = {
        // The reboot chain.
        {"announcement crossing the capture", Run::EraseAndProgram, true, AfterCapture, kAnnounceA,
         0, 1},
        {"two more announcements after capture", Run::EraseAndProgram, true, AfterCapture,
         kAnnounceA, 0, 2},
        {"boot version before the loader announced", Run::EraseAndProgram, true, AfterReboot,
         kBootVersion, 50, 1},
        {"second boot version while the baud change runs", Run::EraseAndProgram, true,
         AfterBaudRequest, kBootVersion, 50, 1},
        {"second baud confirmation", Run::EraseAndProgram, true, DuringBaudSettle, kBaud,
         kBaud230400, 1},
        {"late baud confirmation", Run::EraseAndProgram, true, AfterErase, kBaud, kBaud230400, 2},
        {"boot version while erasing", Run::EraseAndProgram, true, AfterErase, kBootVersion, 50, 2},
        {"announcement while erasing", Run::EraseAndProgram, true, AfterErase, kAnnounceA, 0, 1},
        {"program reply while erasing", Run::EraseAndProgram, false, AfterErase, kProgram, 0, 1},
        // A transfer.
        {"erase reply during programming", Run::EraseAndProgram, true, DuringProgram, kErase, 0, 1},
        {"refused erase reply during programming", Run::EraseAndProgram, false, DuringProgram,
         kErase, 5, 1, Outcome::DoneWithWarnings},
        {"boot version during programming", Run::EraseAndProgram, true, DuringProgram, kBootVersion,
         50, 1},
        {"announcement during programming", Run::EraseAndProgram, true, DuringProgram, kAnnounceA,
         0, 1},
        {"baud confirmation during programming", Run::EraseAndProgram, true, DuringProgram, kBaud,
         kBaud230400, 1},
        {"verify reply during programming", Run::EraseAndProgram, false, DuringProgram, kVerify, 0,
         1},
        {"DSP start reply during programming", Run::EraseAndProgram, false, DuringProgram,
         kDspStart, 0, 1},
        {"program reply during verify", Run::Verify, false, DuringVerify, kProgram, 0, 2},
        {"erase reply during verify", Run::Verify, false, DuringVerify, kErase, 0, 1},
        {"boot version during verify", Run::Verify, false, DuringVerify, kBootVersion, 50, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that skip loader activation start from LoaderConfig and the others from
        // DefaultConfig; activateLoader is then set to agree with that choice.
        auto config =
            row.activateLoader ? EngineHarness::DefaultConfig() : EngineHarness::LoaderConfig();
        EngineHarness h(config);
        h.Engine().Settings().activateLoader = row.activateLoader;
        // The harness transfers 6000 + 16 = 6016 bytes, which is 24 blocks of 256, so a
        // DuringProgram injection still has most of the transfer ahead of it.
        const auto file = SampleApp(6000);
        h.Load(ProgramType::Application, file);
        // Start of the part of Sent() that the once-only checks inspect; for Verify rows it skips
        // the commands of the preceding program run.
        size_t from = 0;
        if (row.run == Run::Verify) {
            // The program run fills the flash first; clearing its result leaves results[0] free
            // for the verify.
            h.Engine().OnEraseAndProgram();
            ASSERT_TRUE(h.RunUntilIdle());
            h.View().results.clear();
            from = h.Sent().size();
            h.Engine().OnVerify();
        } else {
            h.Engine().OnEraseAndProgram();
        }
        ASSERT_TRUE(h.RunUntil([&] { return row.moment(h); }, 30s));
        // Snapshot taken so that only the replies injected below are counted, and not any ignored
        // during the run so far.
        const uint32_t ignoredBefore = h.Engine().IgnoredReplies();
        for (int i = 0; i < row.times; ++i) {
            // An erase reply carries its status in the error word and every other type uses the
            // value byte. The refused-erase row therefore becomes a word of 5 with a value of 0,
            // and a boot-version row stays a value of 50 with a word of 0.
            const uint16_t word = row.type == kErase ? row.value : 0;
            const uint8_t value = row.type == kErase ? 0 : row.value;
            h.Inject(ReceiverPacket(row.type, value, word));
        }
        // The injected packet must neither end the run early nor stall it; five minutes of
        // simulated time leaves room for the whole 24-block transfer.
        ASSERT_TRUE(h.RunUntil([&] { return !h.View().results.empty(); }, 5min));
        h.RunFor(3s);  // anything still on its way

        // Exactly one result: an injected reply must not produce a second report or end the
        // procedure twice.
        ASSERT_EQ(h.View().results.size(), 1u);
        const ProcedureResult& r = h.View().results[0];
        EXPECT_EQ(r.outcome, row.outcome) << OutcomeName(r.outcome);
        EXPECT_EQ(r.procedure, row.run == Run::Verify ? Procedure::Verify : Procedure::Program);
        // A rate confirmation nobody asked for goes no further than the link.
        EXPECT_EQ(h.Engine().IgnoredReplies() - ignoredBefore,
                  row.type == kBaud ? 0u : static_cast<uint32_t>(row.times));
        // This holds for every row, including the refused erase reply that ends with warnings.
        EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::Application), file);
        // The final status text follows from the outcome first and from the procedure second.
        EXPECT_EQ(h.View().Status(),
                  row.outcome == Outcome::DoneWithWarnings ? "Errors Were Encountered"
                  : row.run == Run::Verify                 ? "Verification Passed -- Files Match !"
                                                           : "Programming Done");
        // Nothing was sent twice that the chain sends once.
        const std::vector<std::string> sent(h.Sent().begin() + static_cast<long>(from),
                                            h.Sent().end());
        // "T23#0" and "T25#0" are the first blocks, so a second copy of either would mean a
        // transfer went back to its start.
        for (const char* once : {"$JBOOT", "T7", "T28", "T21", "T23#0", "T25#0"})
            EXPECT_LE(Count(sent, once), 1u) << once;
        // Boot versions injected mid-run must be ignored and must not lead the host to ask for the
        // version.
        EXPECT_EQ(Count(sent, "T27"), 0u) << "no boot-version query";
    }
}

// A Stop cuts off an erase whose reply is still on its way, and that reply must not reach the
// verify that follows.
TEST(UnexpectedEvents, ALateEraseReplyIsShownOnlyUntilTheNextProcedureStarts) {
    auto config = EngineHarness::LoaderConfig();
    // The erase takes 3 s and the Stop comes after 1 s, so the erase reply arrives only once the
    // verify has started.
    config.eraseDuration = 3s;
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    const auto file = SampleApp(3000);
    h.Load(ProgramType::Application, file);
    h.Engine().OnEraseAndProgram();
    h.RunFor(1s);
    h.Engine().OnStop();
    // Stop reports its result at once; no further running is needed before this check.
    ASSERT_EQ(h.View().results.size(), 1u);
    EXPECT_EQ(h.View().results[0].outcome, Outcome::Stopped);

    // A verify starts before the erase reply arrives: the reply must not end it.
    h.Engine().OnVerify();
    ASSERT_TRUE(h.RunUntil([&] { return h.View().results.size() == 2; }, 5min));
    EXPECT_EQ(h.View().results[1].procedure, Procedure::Verify);
    // The erase did complete in the receiver, so the verify finds an erased flash and fails on its
    // own terms.
    EXPECT_EQ(h.View().results[1].outcome, Outcome::RefusedByReceiver) << "the flash is erased";
    EXPECT_EQ(h.View().Status(), "Verification Failed !!! - Files Are Different");
    EXPECT_EQ(Count(h.View().statuses, "Erase Successful"), 0u);
    // The late erase reply is the only packet counted as ignored in the whole sequence.
    EXPECT_EQ(h.Engine().IgnoredReplies(), 1u);
}

TEST(UnexpectedEvents, ABootVersionWhileIdleStaysIdleAndADuplicateSendsNoSecondBaudChange) {
    EngineHarness h(EngineHarness::LoaderConfig());
    // Pump handles the first boot version before the duplicate arrives, so the second one meets a
    // rate change that is already under way.
    h.Inject(ReceiverPacket(kBootVersion, 50));
    h.Pump();
    h.Inject(ReceiverPacket(kBootVersion, 50));
    h.RunFor(1s);
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
    // The only command sent is the single rate request; the duplicate sends no second one.
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"T28"}));
    EXPECT_TRUE(h.View().results.empty()) << "no procedure ran";
    EXPECT_EQ(h.HostBaud(), 230400u);
}

// Each case ends a procedure in a different way and checks that exactly one result is reported,
// with its procedure, outcome and error word, and that nothing is left running.
TEST(UnexpectedEvents, EveryEndOfAProcedureIsReportedOnceWithItsOutcome) {
    struct Case {
        const char* name;
        std::function<void(EngineHarness&)> act;
        Procedure procedure;
        Outcome outcome;
        uint16_t errorWord;
    };
    const Case cases[] = {
        {"program", [](EngineHarness& h) { h.Engine().OnEraseAndProgram(); }, Procedure::Program,
         Outcome::Done, 0},
        {"erase", [](EngineHarness& h) { h.Engine().OnErase(); }, Procedure::Erase, Outcome::Done,
         0},
        {"verify of an erased flash",
         [](EngineHarness& h) {
             h.Receiver().Flash().Erase(FlashArea::Application);
             h.Engine().OnVerify();
         },
         Procedure::Verify, Outcome::RefusedByReceiver, 6},
        {"refused blocks",
         [](EngineHarness& h) {
             // This case differs from the next one only by the value 4 instead of 1 at block 1,
             // and that choice separates giving up from recovering with warnings.
             h.Receiver().Faults().errorOnBlock[1] = 4;
             h.Engine().OnEraseAndProgram();
         },
         Procedure::Program, Outcome::RefusedByReceiver, 11},
        {"refused once, then taken",
         [](EngineHarness& h) {
             h.Receiver().Faults().errorOnBlock[1] = 1;
             h.Engine().OnEraseAndProgram();
         },
         Procedure::Program, Outcome::DoneWithWarnings, 0},
        {"no answer",
         [](EngineHarness& h) {
             // With the receiver off, no reply comes, and the short limits set below turn the
             // erase into a timeout.
             h.Receiver().PowerOff();
             h.Engine().OnErase();
         },
         Procedure::Erase, Outcome::TimedOut, 0},
        {"mismatch aborted",
         [](EngineHarness& h) {
             h.Match().ReceiverBootVersion = 35;  // expects another hardware code
             h.View().answerYes = true;
             h.Engine().OnEraseAndProgram();
         },
         Procedure::Program, Outcome::AbortedByCheck, 0},
        {"stopped",
         [](EngineHarness& h) {
             h.Engine().OnEraseAndProgram();
             // Stop arrives before the harness has run at all, so the procedure never gets past
             // its first step.
             h.Engine().OnStop();
         },
         Procedure::Program, Outcome::Stopped, 0},
        {"link lost mid-transfer",
         [](EngineHarness& h) {
             h.Engine().OnEraseAndProgram();
             // Waits for the Transfer state so that the link is lost partway through the blocks
             // and not during setup.
             h.RunUntil([&] { return h.Engine().State() == ProcedureState::Transfer; });
             h.Engine().OnLinkLost();
         },
         Procedure::Program, Outcome::LinkLost, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(EngineHarness::LoaderConfig());
        // Short time limits keep the "no answer" case quick; they apply to every case.
        h.Engine().SetTimeLimits(5, 5);
        h.Engine().Settings().activateLoader = false;
        h.Load(ProgramType::Application, SampleApp(2000));
        c.act(h);
        h.RunUntilIdle();
        // Extra running after idle catches a late second report, which the size check would then
        // reject.
        h.RunFor(10s);
        ASSERT_EQ(h.View().results.size(), 1u);
        EXPECT_EQ(h.View().results[0].procedure, c.procedure);
        EXPECT_EQ(h.View().results[0].outcome, c.outcome)
            << OutcomeName(h.View().results[0].outcome);
        EXPECT_EQ(h.View().results[0].errorWord, c.errorWord);
        EXPECT_EQ(h.Engine().Running(), Procedure::None);
    }
}

TEST(UnexpectedEvents, ProgressIsReportedAsNumbers) {
    EngineHarness h(EngineHarness::LoaderConfig());
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::Application, SampleApp(1000));  // 1016 bytes, four blocks
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());
    std::vector<ProgressInfo> program;
    for (const auto& p : h.View().progressInfo)
        if (p.phase == Phase::Program) program.push_back(p);
    // A 1016-byte transfer gives four program reports, one before each block: 0, 256, 512 and 768
    // bytes done out of 1016.
    ASSERT_EQ(program.size(), 4u);
    EXPECT_EQ(h.View().progressInfo.front().phase, Phase::Erase);
    EXPECT_EQ(program[0].bytesDone, 0u);
    EXPECT_EQ(program[1].bytesDone, 256u);
    EXPECT_EQ(program[3].bytesDone, 768u);
    EXPECT_EQ(program[3].bytesTotal, 1016u);
    EXPECT_EQ(h.View().progressInfo.back().phase, Phase::Idle);
}

// Replies carry no block number, so a program reply too many shifts every later pairing by one
// block. Success may be reported only when the flash holds the file: a refusal charged to the
// wrong block must end the run as not completed.
TEST(UnexpectedEvents, AReplyTooManyDuringProgrammingNeverPassesForSuccess) {
    struct Case {
        const char* name;
        int refusedBlock;  // -1: none
        Outcome outcome;
    };
    // Block 23 is the last of the 24 blocks of the 6016-byte transfer.
    const Case cases[] = {
        {"no refusal: every block was taken", -1, Outcome::Done},
        {"a refusal charged to the next block", 5, Outcome::EndedEarly},
        {"the last block refused", 23, Outcome::EndedEarly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(EngineHarness::LoaderConfig());
        h.Engine().Settings().activateLoader = false;
        if (c.refusedBlock >= 0)
            h.Receiver().Faults().errorOnBlock[static_cast<uint32_t>(c.refusedBlock)] = 1;
        const auto file = SampleApp(6000);
        h.Load(ProgramType::Application, file);
        h.Engine().OnEraseAndProgram();
        ASSERT_TRUE(h.RunUntil([&] { return DuringProgram(h); }, 30s));
        // A single program reply that no step asked for; its value and error word are both 0, so
        // it reads as an acceptance.
        h.Inject(ReceiverPacket(kProgram, 0, 0));
        ASSERT_TRUE(h.RunUntil([&] { return !h.View().results.empty(); }, 5min));
        h.RunFor(3s);
        ASSERT_EQ(h.View().results.size(), 1u);
        const ProcedureResult& r = h.View().results[0];
        EXPECT_EQ(r.outcome, c.outcome) << OutcomeName(r.outcome);
        const bool flashHoldsFile =
            h.Receiver().Flash().ProgrammedImage(FlashArea::Application) == file;
        // Only a Completed outcome has to be backed by the flash; EndedEarly makes no claim about
        // its contents.
        if (r.Completed()) {
            EXPECT_TRUE(flashHoldsFile);
        }
    }
}

}  // namespace
}  // namespace quillon
