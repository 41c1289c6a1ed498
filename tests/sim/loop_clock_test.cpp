#include "sim/loop_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;

TEST(LoopClock, RunsDueTimersInOrderAndKeepsPeriodicSchedules) {
    LoopClock clock;
    const auto start = LoopClock::Clock::now();
    std::string order;
    clock.StartTimer(30ms, false, [&] { order += "c"; });
    clock.StartTimer(10ms, false, [&] { order += "a"; });
    const TimerId b = clock.StartTimer(10ms, false, [&] { order += "b"; });
    TimerId periodic = kNoTimer;
    int ticks = 0;
    periodic = clock.StartTimer(20ms, true, [&] {
        order += "p";
        if (++ticks == 3) clock.StopTimer(periodic);
    });
    const TimerId never = clock.StartTimer(15ms, false, [&] { order += "x"; });
    clock.StopTimer(never);

    ASSERT_TRUE(clock.NextDue());
    EXPECT_GE(*clock.NextDue(), start + 10ms);
    clock.RunDue(start);  // nothing due yet
    EXPECT_EQ(order, "");
    clock.RunDue(LoopClock::Clock::now() + 1s);
    // Earliest first; the periodic timer at 20, 40 and 60 ms, between the others.
    EXPECT_EQ(order, "abpcpp");
    EXPECT_FALSE(clock.NextDue());
    clock.StopTimer(b);  // finished: ignored
}

}  // namespace
}  // namespace quillon::sim
