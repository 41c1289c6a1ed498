/*
 * Drives LoopClock by hand: RunDue is given an explicit time instead of waiting, and each test
 * checks which callbacks have run. Timers are started with a delay, a periodic flag and a
 * callback, NextDue gives the earliest deadline, and StopTimer works both from outside and from
 * inside a callback.
 */
#include "sim/loop_clock.h"

#include <gtest/gtest.h>

#include <functional>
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
    // `periodic` is captured by reference, so the callback sees the id assigned once StartTimer
    // returns and can stop its own timer on the third tick.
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
    // A single late run fires a and b at 10 ms in the order they were started, then p at 20, c at
    // 30, and p at 40 and 60; x was stopped, so it never appears.
    clock.RunDue(LoopClock::Clock::now() + 1s);
    // Earliest first; the periodic timer at 20, 40 and 60 ms, between the others.
    EXPECT_EQ(order, "abpcpp");
    EXPECT_FALSE(clock.NextDue());
    clock.StopTimer(b);  // finished: ignored
}

TEST(LoopClock, TimersCountFromTheStartTimeAndThoseStartedByACallbackWaitForTheNextRun) {
    LoopClock clock;
    const auto past = LoopClock::Clock::now() - 1s;
    clock.SetStartTime(past);
    int runs = 0;
    // Starts another at once, for ever: each run of the clock must still end.
    std::function<void()> again = [&] {
        ++runs;
        clock.StartTimer(0ms, false, again);
    };
    clock.StartTimer(5ms, false, again);
    ASSERT_TRUE(clock.NextDue());
    EXPECT_EQ(*clock.NextDue(), past + 5ms);
    clock.RunDue(past + 5ms);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(*clock.NextDue(), past) << "started at the start time, not at now";
    clock.RunDue(past + 5ms);
    EXPECT_EQ(runs, 2);
    clock.SetStartTime(std::nullopt);
    const auto before = LoopClock::Clock::now();
    clock.RunDue(past + 5ms);
    EXPECT_EQ(runs, 3);
    EXPECT_GE(*clock.NextDue(), before) << "without a start time, timers count from now";
}

}  // namespace
}  // namespace quillon::sim
