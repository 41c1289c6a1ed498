/*
 * Tests PacedPlan, which gathers sends and waits into steps, and PacedTransmission, which sends
 * those steps through a callback on clock timers instead of blocking. The fixture records each
 * send with its time since start, along with the moment the done callback ran and how many bytes
 * had gone out by then. RunUntilIdle fires the manual clock's timers one by one, so a whole plan
 * runs without real waiting. Cases cover how a plan joins steps, when each step goes out, the
 * flash-repair gaps and other timers running in between. They also cover cancelling from every
 * place a call can come from, and replacing or chaining plans.
 */
#include "app/paced_transmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/flash_repair_script.h"
#include "platform/testing/manual_clock.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// One call of the send function: the bytes it carried and the milliseconds since start; the
// defaulted == lets whole vectors of sends be compared.
struct Sent {
    uint64_t at;  // ms after Start
    std::string bytes;
    bool operator==(const Sent&) const = default;
};

// Lets gtest print a mismatched send as its bytes in quotes followed by @ and the time.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "'" << s.bytes << "'@" << s.at;
}

// Every send and every `done`, stamped with the manual clock's time since the start.
class PacedTransmissionTest : public ::testing::Test {
  protected:
    // Calls onSend before copying the bytes, so a test can cancel or destroy the transmission from
    // inside a send and still check that the bytes it was handed stay readable.
    PacedTransmission::SendFunction Recorder() {
        return [this](const uint8_t* data, size_t size) {
            if (onSend) onSend();
            sent.push_back({clock.Now() - start, std::string(data, data + size)});
        };
    }
    // bytesBeforeDone records how many bytes had gone out when done ran, so a test can check that
    // done comes only after the last send.
    std::function<void()> Done() {
        return [this] {
            ++doneCalls;
            doneAt = clock.Now() - start;
            bytesBeforeDone = Line().size();
        };
    }
    // Everything that went onto the line, in order.
    std::string Line() const {
        std::string line;
        for (const auto& s : sent) line += s.bytes;
        return line;
    }
    // Each fired timer may start the next step's timer, so the loop keeps going until RunNextTimer
    // reports nothing left to run.
    void RunUntilIdle() {
        while (clock.RunNextTimer()) {
        }
    }

    testing::ManualClock clock;
    // Declared after clock so it reads an already built clock; each test case resets it before
    // calling Start.
    uint64_t start = clock.Now();
    std::vector<Sent> sent;
    std::function<void()> onSend;
    int doneCalls = 0;
    uint64_t doneAt = 0;
    size_t bytesBeforeDone = 0;
    // Declared last so that clock and the members the recorder captures exist when tx is built.
    PacedTransmission tx{clock, Recorder()};
};

// Bytes that differ from their neighbours, so that a reordering shows.
std::string Pattern(size_t length) {
    // Cycles through 95 characters from the space upward, so byte i is ' ' + i % 95; for length
    // 100, bytes 0 and 95 are both spaces.
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(' ' + i % 95);
    return text;
}

// A step holds bytes and the wait after them. Consecutive sends join, and empty sends and 0 ms
// waits vanish. Consecutive waits add up (3 ms then 2 ms gives 5 ms), and a leading wait becomes a
// step with no bytes.
TEST_F(PacedTransmissionTest, PlanJoinsBytesThatHaveNoWaitBetweenThem) {
    struct Case {
        const char* name;
        PacedPlan plan;
        std::vector<PacedStep> steps;
    };
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const Case cases[] = {
        {"empty", PacedPlan(), {}},
        {"joined",
         PacedPlan().Send("ab").Send("").Send("c").Wait(0ms).Send("d"),
         {{bytes("abcd")}}},
        {"waits add up",
         PacedPlan().Send("a").Wait(3ms).Wait(2ms).Send("b").Wait(1ms),
         {{bytes("a"), 5ms}, {bytes("b"), 1ms}}},
        {"wait first", PacedPlan().Wait(4ms).Send("x"), {{{}, 4ms}, {bytes("x")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.plan.Steps(), c.steps);
    }
}

// Each step goes out at the sum of the waits before it: in "steps" the waits of 2, 1 and 7 ms put
// c at 2, d at 3 and ef at 10. Done runs at the plan's full duration, so "wait last" finishes at 3
// ms although its only send was at 0.
TEST_F(PacedTransmissionTest, SendsEachStepAfterTheWaitBeforeIt) {
    struct Case {
        const char* name;
        PacedPlan plan;
        std::vector<Sent> sends;
        uint64_t doneAt;
    };
    const Case cases[] = {
        {"nothing", PacedPlan(), {}, 0},
        {"one step", PacedPlan().Send("abc"), {{0, "abc"}}, 0},
        {"wait first", PacedPlan().Wait(4ms).Send("x"), {{4, "x"}}, 4},
        {"wait last", PacedPlan().Send("a").Wait(3ms), {{0, "a"}}, 3},
        {"steps",
         PacedPlan().Send("ab").Wait(2ms).Send("c").Wait(1ms).Send("d").Wait(7ms).Send("ef"),
         {{0, "ab"}, {2, "c"}, {3, "d"}, {10, "ef"}},
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        doneCalls = 0;
        start = clock.Now();
        tx.Start(c.plan, Done());
        // Only a plan with a wait leaves a timer running; without one, Start sends everything and
        // calls done before it returns.
        const bool waits = c.plan.Duration() > 0ms;
        EXPECT_EQ(tx.Running(), waits) << "Start returns at once when there is a wait";
        EXPECT_EQ(doneCalls, waits ? 0 : 1);
        RunUntilIdle();
        EXPECT_EQ(sent, c.sends);
        EXPECT_EQ(doneCalls, 1);
        EXPECT_EQ(doneAt, c.doneAt);
        EXPECT_EQ(bytesBeforeDone, c.plan.ByteCount());
        EXPECT_FALSE(tx.Running());
        // No timer may outlive the plan once done has run.
        EXPECT_EQ(clock.ActiveTimers(), 0u);
    }
}

// The repair script must reach the receiver with the same gaps as the old blocking loop, which
// slept 1 ms after each of the first 3 bytes, then 1000 ms, 1 ms after each byte up to index
// 999, then 100 ms, and sent the rest back to back.
TEST_F(PacedTransmissionTest, FlashRepairPlanKeepsTheGapsForEveryScriptLength) {
    // Turns the rule into each byte's time. Bytes 0 to 2 go out at 0 to 2 ms, and byte 3 at 3 +
    // 1000 = 1003. Byte 999 goes out at 1999, and every later byte at 1999 + 1 + 100 = 2100.
    auto expectedAt = [](size_t index) -> uint64_t {
        if (index < 3) return index;
        if (index < 1000) return 1000 + index;
        return 2100;
    };
    // A few fixed points, in case the rule above is wrong too.
    EXPECT_EQ(expectedAt(3), 1003u);
    EXPECT_EQ(expectedAt(999), 1999u);

    // The duration is 1100 ms even for an empty script, and 1100 + n for n under 1000 (4 bytes
    // give 1104). From index 1000 the bytes go in pieces of 256, so 1257 bytes take 1000 single
    // sends plus ceil(257 / 256) = 2.
    const struct {
        size_t length;
        uint64_t doneAt;
        size_t sends;
    } cases[] = {
        {0, 1100, 0},
        {1, 1101, 1},
        {2, 1102, 2},
        {3, 1103, 3},
        {4, 1104, 4},
        {999, 2099, 999},
        // The rest after index 999 goes in pieces of 256, all at the same moment.
        {1000, 2100, 1000},
        {1001, 2100, 1001},
        {1257, 2100, 1002},
        {kFlashRepairScriptLength, 2100, 1000 + (kFlashRepairScriptLength - 1000 + 255) / 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The real script is used only at its own length; other lengths use Pattern, so a dropped
        // or repeated byte changes Line().
        const std::string script = c.length == kFlashRepairScriptLength
                                       ? std::string(FlashRepairScript())
                                       : Pattern(c.length);
        sent.clear();
        doneCalls = 0;
        start = clock.Now();
        const PacedPlan plan = FlashRepairPlan(script);
        EXPECT_EQ(plan.Duration(), std::chrono::milliseconds(c.doneAt));
        tx.Start(plan, Done());
        RunUntilIdle();

        EXPECT_EQ(Line(), script) << "every byte once, in order";
        EXPECT_EQ(sent.size(), c.sends);
        size_t index = 0;
        // Walks the bytes of every send in order, so each byte is checked against its own time,
        // including bytes that share one send.
        for (const auto& s : sent) {
            for (size_t k = 0; k < s.bytes.size(); ++k, ++index) {
                ASSERT_EQ(s.at, expectedAt(index)) << "byte " << index;
            }
        }
        EXPECT_EQ(doneCalls, 1);
        EXPECT_EQ(doneAt, c.doneAt);
        EXPECT_EQ(bytesBeforeDone, script.size());
    }
}

// Start sends the first byte and returns, leaving the rest to timers; a 50 ms one-shot and an 11
// ms repeating timer fire between the plan's own timers. At 50 ms only three bytes are out,
// because byte 3 is due at 1003. Over 2100 ms the ticker fires floor(2100 / 11) = 190 times.
TEST_F(PacedTransmissionTest, OtherTimersRunWhileTheScriptIsGoingOut) {
    tx.Start(FlashRepairPlan(FlashRepairScript()), Done());
    EXPECT_EQ(Line(), FlashRepairScript().substr(0, 1)) << "Start sends only the first step";
    EXPECT_TRUE(tx.Running());

    bool runningAt50 = false;
    size_t bytesAt50 = 0;
    uint64_t firedAt = 0;
    clock.StartTimer(50ms, false, [&] {
        firedAt = clock.Now() - start;
        runningAt50 = tx.Running();
        bytesAt50 = Line().size();
    });
    int ticks = 0;
    const TimerId ticker = clock.StartTimer(11ms, true, [&] { ++ticks; });
    while (tx.Running()) ASSERT_TRUE(clock.RunNextTimer());
    clock.StopTimer(ticker);

    EXPECT_EQ(firedAt, 50u);
    EXPECT_TRUE(runningAt50);
    EXPECT_EQ(bytesAt50, 3u);
    EXPECT_EQ(ticks, 190) << "a tick every 11 ms through the 2100 ms";
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(Line(), FlashRepairScript());
}

// Steps go out at 0, 5, 10 and 15 ms. A stop made after the clock reaches 5 ms comes after "c" has
// gone, giving "abc". A stop from the second send (atSend 1) still lets that send record "c", but
// nothing follows it. A stop from the last send leaves the whole line. Done never runs in any
// case.
TEST_F(PacedTransmissionTest, CancelStopsFurtherSendsWhereverItComesFrom) {
    enum class How { Outside, FromSend, FromOtherTimer, Destroy, DestroyFromSend };
    // Steps at 0, 5, 10 and 15 ms; `Outside` and `Destroy` stop at 5 ms, the other timer at 7 ms.
    const auto plan =
        PacedPlan().Send("ab").Wait(5ms).Send("c").Wait(5ms).Send("d").Wait(5ms).Send("e");
    const struct {
        const char* name;
        How how;
        size_t atSend;  // for the send-function cases: which send stops it
        const char* line;
    } cases[] = {
        {"between steps", How::Outside, 0, "abc"},
        {"from the send function", How::FromSend, 1, "abc"},
        {"from the last send", How::FromSend, 3, "abcde"},
        {"from another timer", How::FromOtherTimer, 0, "abc"},
        {"by destroying it", How::Destroy, 0, "abc"},
        {"by destroying it from the send function", How::DestroyFromSend, 1, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        doneCalls = 0;
        start = clock.Now();
        // Owned through a unique_ptr, so the destroy cases can delete it mid-plan, including from
        // inside its own send callback.
        auto own = std::make_unique<PacedTransmission>(clock, Recorder());
        auto stop = [&] {
            if (c.how == How::Destroy || c.how == How::DestroyFromSend) {
                own.reset();
            } else {
                own->Cancel();
            }
        };
        // Runs before the recorder copies the bytes, so the bytes must outlive the stop.
        onSend = [&] {
            if ((c.how == How::FromSend || c.how == How::DestroyFromSend) &&
                sent.size() == c.atSend)
                stop();
        };
        if (c.how == How::FromOtherTimer) clock.StartTimer(7ms, false, stop);

        own->Start(plan, Done());
        clock.Advance(5ms);
        if (c.how == How::Outside || c.how == How::Destroy) stop();
        clock.Advance(3ms);
        // Only the cases that stopped before 8 ms can have no timer left; the last-send case still
        // has its 10 ms and 15 ms steps pending.
        if (std::string_view(c.line) == "abc") {
            EXPECT_EQ(clock.ActiveTimers(), 0u) << "the next step's timer is stopped at once";
        }
        clock.Advance(1s);

        EXPECT_EQ(Line(), c.line);
        EXPECT_EQ(doneCalls, 0);
        EXPECT_EQ(clock.ActiveTimers(), 0u);
        onSend = nullptr;
        // A destroyed transmission cannot be reused. The rest checks that a cancelled one reports
        // not running, accepts a second Cancel and runs a new plan in full.
        if (!own) continue;

        EXPECT_FALSE(own->Running());
        own->Cancel();  // again: harmless
        sent.clear();
        own->Start(plan, Done());
        RunUntilIdle();
        EXPECT_EQ(Line(), "abcde") << "starts afresh after a cancel";
        EXPECT_EQ(doneCalls, 1);
    }
}

// The second Start comes at the same moment, after "a" went out. The first plan's pending "b" and
// its done are dropped, and the new plan is timed from that moment.
TEST_F(PacedTransmissionTest, StartingAgainReplacesTheRunningPlan) {
    tx.Start(PacedPlan().Send("a").Wait(5ms).Send("b"), [&] { ADD_FAILURE() << "replaced"; });
    tx.Start(PacedPlan().Send("x").Wait(3ms).Send("y"), Done());
    RunUntilIdle();
    EXPECT_EQ(sent, (std::vector<Sent>{{0, "a"}, {0, "x"}, {3, "y"}}));
    EXPECT_EQ(doneCalls, 1);
}

// Done runs once the transmission has stopped, so a Start inside it begins a new plan at 2 ms, and
// "d" goes out at 2 + 4 = 6. The fixture's counter sees only the second plan's done.
TEST_F(PacedTransmissionTest, DoneMayStartTheNextPlan) {
    tx.Start(PacedPlan().Send("a").Wait(2ms).Send("b"), [&] {
        EXPECT_FALSE(tx.Running());
        tx.Start(PacedPlan().Send("c").Wait(4ms).Send("d"), Done());
    });
    RunUntilIdle();
    EXPECT_EQ(sent, (std::vector<Sent>{{0, "a"}, {2, "b"}, {2, "c"}, {6, "d"}}));
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(doneAt, 6u);
    EXPECT_FALSE(tx.Running());
}

}  // namespace
}  // namespace quillon
