/*
 * Tests a clock that moves only when told to. Advance fires every timer that falls due, in order
 * of due time, and fires periodic timers again each period. The cases check the order at equal due
 * times, callbacks that stop or start timers during an advance, and how the 32-bit tick count
 * wraps.
 */
#include "platform/testing/manual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using quillon::testing::ManualClock;

TEST(ManualClock, FiresTimersInDueOrderWhileAdvancing) {
    ManualClock clock(0);
    std::vector<std::string> fired;
    clock.StartTimer(300ms, false,
                     [&] { fired.push_back("one-shot@" + std::to_string(clock.Now())); });
    clock.StartTimer(100ms, true, [&] { fired.push_back("tick@" + std::to_string(clock.Now())); });

    clock.Advance(350ms);

    // At 300 the expected order puts the one-shot, which was started first, before the tick due at
    // the same moment.
    EXPECT_EQ(fired,
              (std::vector<std::string>{"tick@100", "tick@200", "one-shot@300", "tick@300"}));
    EXPECT_EQ(clock.GetTickCount(), 350u);
    EXPECT_EQ(clock.ActiveTimers(), 1u);
}

TEST(ManualClock, CallbackMayStopItselfAndStartAnother) {
    ManualClock clock(0);
    int periodicRuns = 0;
    bool chained = false;
    quillon::TimerId periodic = 0;
    periodic = clock.StartTimer(10ms, true, [&] {
        if (++periodicRuns == 2) {
            clock.StopTimer(periodic);
            clock.StartTimer(5ms, false, [&] { chained = clock.Now() == 25; });
        }
    });
    clock.Advance(100ms);
    EXPECT_EQ(periodicRuns, 2);
    EXPECT_TRUE(chained);
    EXPECT_EQ(clock.ActiveTimers(), 0u);
}

TEST(ManualClock, TickWrapsAt32Bits) {
    ManualClock clock(0xFFFFFFF0u);
    const quillon::Tick before = clock.GetTickCount();
    clock.Advance(32ms);
    // 0xFFFFFFF0 is 16 short of 2^32, so 32 ms later the count wraps to 16, while the unsigned
    // difference is still 32.
    EXPECT_EQ(clock.GetTickCount(), 16u);
    EXPECT_EQ(static_cast<quillon::Tick>(clock.GetTickCount() - before), 32u);
}
