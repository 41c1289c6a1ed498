#include "sim/line_pacer.h"

#include <gtest/gtest.h>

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
        {13, firstDone},                           // the last one at the old rate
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
