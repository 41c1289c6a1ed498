#include "sim/line_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;
using TP = LinePacer::TimePoint;

const TP t0 = TP{} + 1h;

TEST(LinePacer, EveryByteTakesTenBitsFromAbsoluteDeadlines) {
    LinePacer pacer(115200);
    const std::vector<uint8_t> bytes(1000, 0x55);
    pacer.Queue(bytes.data(), bytes.size(), t0);
    EXPECT_EQ(LinePacer::LineTime(1, 115200), 86806ns);  // 10 / 115200 s, rounded up

    EXPECT_TRUE(pacer.Due(t0).empty());
    EXPECT_EQ(pacer.NextDeadline(), t0 + LinePacer::LineTime(1, 115200));
    EXPECT_EQ(pacer.Due(t0 + LinePacer::LineTime(1, 115200)).size(), 1u);
    EXPECT_EQ(pacer.Due(t0 + LinePacer::LineTime(500, 115200) - 1ns).size(), 499u);
    EXPECT_EQ(pacer.Due(t0 + LinePacer::LineTime(500, 115200)).size(), 500u);

    // A consumer that wakes late gets everything due by then; the schedule does not slip.
    pacer.Consume(10);
    EXPECT_EQ(pacer.NextDeadline(), t0 + LinePacer::LineTime(11, 115200));
    const TP late = t0 + LinePacer::LineTime(990, 115200) + 30us;
    EXPECT_EQ(pacer.Due(late).size(), 980u);
    pacer.Consume(980);
    EXPECT_EQ(pacer.NextDeadline(), t0 + LinePacer::LineTime(991, 115200));
    EXPECT_EQ(pacer.Due(t0 + LinePacer::LineTime(1000, 115200)).size(), 10u);
    pacer.Consume(10);
    EXPECT_FALSE(pacer.NextDeadline());
    EXPECT_EQ(pacer.Pending(), 0u);
}

TEST(LinePacer, BytesQueuedWhileTheLineIsBusyFollowWithoutAGap) {
    LinePacer pacer(230400);
    const std::vector<uint8_t> bytes(17, 1);
    pacer.Queue(bytes.data(), 17, t0);
    pacer.Queue(bytes.data(), 17, t0 + LinePacer::LineTime(5, 230400));  // still sending
    EXPECT_EQ(pacer.Due(t0 + LinePacer::LineTime(34, 230400)).size(), 34u);
    pacer.Consume(34);

    // After the line went idle, a new burst starts when it is queued.
    const TP later = t0 + 1s;
    pacer.Queue(bytes.data(), 17, later);
    EXPECT_EQ(pacer.NextDeadline(), later + LinePacer::LineTime(1, 230400));
}

// The silence before a burst is what the line is known to have been quiet: up to the last
// moment the bytes were seen absent, not up to a late read; pacing still starts at the read.
TEST(LinePacer, SilenceCountsOnlyUpToWhenTheBytesWereSeenAbsent) {
    const std::vector<uint8_t> bytes(8, 1);
    const auto free = t0 + LinePacer::LineTime(8, 115200);  // the first burst is through
    struct Case {
        const char* what;
        TP readAt;
        std::optional<TP> absentAt;
        LinePacer::Clock::duration silence;
    };
    const Case cases[] = {
        {"read late, last seen absent before the line fell free", t0 + 250ms, t0, 0ns},
        {"read late, seen absent 300 ms after", t0 + 400ms, free + 300ms, 300ms},
        {"read at once, no absence known", t0 + 300ms, std::nullopt, t0 + 300ms - free},
        {"read while the line is still busy", t0 + 10us, t0 + 10us, 0ns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinePacer pacer(115200);
        EXPECT_FALSE(pacer.SilenceBeforeNext());
        pacer.Queue(bytes.data(), bytes.size(), t0);
        EXPECT_FALSE(pacer.SilenceBeforeNext()) << "nothing came before the first byte";
        pacer.Consume(3);
        EXPECT_EQ(pacer.SilenceBeforeNext(), 0ns) << "inside a burst";
        pacer.Consume(5);
        pacer.Queue(bytes.data(), bytes.size(), c.readAt, c.absentAt);
        EXPECT_EQ(pacer.SilenceBeforeNext(), c.silence);
        const TP start = std::max(c.readAt, free);
        EXPECT_EQ(pacer.NextDeadline(), start + LinePacer::LineTime(1, 115200));
    }
}

TEST(LinePacer, RateChangeAppliesToBytesQueuedAfterIt) {
    LinePacer pacer(19200);
    const std::vector<uint8_t> bytes(17, 1);
    pacer.Queue(bytes.data(), 17, t0);  // a confirmation at the old rate
    pacer.SetBaud(230400);
    pacer.Queue(bytes.data(), 17, t0);  // what follows goes at the new rate, after it
    const TP firstDone = t0 + LinePacer::LineTime(17, 19200);
    EXPECT_EQ(pacer.Due(firstDone).size(), 17u);
    pacer.Consume(17);
    EXPECT_TRUE(pacer.Due(firstDone).empty());
    EXPECT_EQ(pacer.NextDeadline(), firstDone + LinePacer::LineTime(1, 230400));
    EXPECT_EQ(pacer.Due(firstDone + LinePacer::LineTime(17, 230400)).size(), 17u);
}

TEST(LinePacer, DeadlineAheadLooksAcrossRatesAndStopsAtTheLastByte) {
    LinePacer pacer(19200);
    EXPECT_FALSE(pacer.DeadlineAhead(0));
    const std::vector<uint8_t> bytes(17, 1);
    pacer.Queue(bytes.data(), 17, t0);
    pacer.SetBaud(230400);
    pacer.Queue(bytes.data(), 17, t0);
    pacer.Consume(3);
    const TP firstDone = t0 + LinePacer::LineTime(17, 19200);
    const std::pair<size_t, TP> cases[] = {
        {0, t0 + LinePacer::LineTime(4, 19200)},  // the next byte: NextDeadline
        {13, firstDone},                          // the last one at the old rate
        {14, firstDone + LinePacer::LineTime(1, 230400)},
        {30, firstDone + LinePacer::LineTime(17, 230400)},  // the last byte queued
        {1000, firstDone + LinePacer::LineTime(17, 230400)},
    };
    for (const auto& [ahead, due] : cases) EXPECT_EQ(pacer.DeadlineAhead(ahead), due) << ahead;
    EXPECT_EQ(pacer.DeadlineAhead(0), pacer.NextDeadline());
}

TEST(LinePacer, RateZeroDoesNotPace) {
    LinePacer pacer(0);
    const std::vector<uint8_t> bytes(4096, 1);
    pacer.Queue(bytes.data(), bytes.size(), t0);
    EXPECT_EQ(pacer.Due(t0).size(), 4096u);
}

}  // namespace
}  // namespace quillon::sim
