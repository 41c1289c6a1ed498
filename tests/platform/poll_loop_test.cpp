// The loop quillon-cli runs on: timers, watched descriptors and calls from other threads.

#include "platform/poll_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(PollLoop, TimersFireInOrderAndMayBeStoppedFromACallBack) {
    PollLoop loop;
    std::string order;
    TimerId late = kNoTimer;
    const TimerId tick = loop.StartTimer(5ms, true, [&] { order += 't'; });
    loop.StartTimer(12ms, false, [&] {
        order += 'a';
        loop.StopTimer(late);  // due in the same round: must not run
        loop.StopTimer(tick);
    });
    late = loop.StartTimer(12ms, false, [&] { order += 'x'; });
    loop.StartTimer(30ms, false, [&] { loop.Quit(7); });
    EXPECT_EQ(loop.Run(), 7);
    // However late the loop ran: the periodic one first and again, the stopped ones never after.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.front(), 't');
    EXPECT_EQ(order.back(), 'a');
    EXPECT_EQ(order.find('x'), std::string::npos);
}

TEST(PollLoop, CallsFromOtherThreadsWakeItAndRunInOrderUnlessForgotten) {
    PollLoop loop;
    std::string order;
    int forgotten = 0;
    std::thread poster([&] {
        std::this_thread::sleep_for(10ms);
        loop.Post(&forgotten, [&] { ++forgotten; });
        loop.Post(&order, [&] { order += '1'; });
        loop.Post(&order, [&] {
            order += '2';
            loop.Quit(0);
        });
    });
    loop.Forget(&forgotten);  // nothing of it waits yet: harmless
    const auto start = PollLoop::Clock::now();
    loop.Run();
    poster.join();
    EXPECT_LT(PollLoop::Clock::now() - start, 1s) << "a post wakes the loop";
    EXPECT_EQ(order, "12");
    EXPECT_EQ(forgotten, 1);

    loop.Post(&forgotten, [&] { ++forgotten; });
    loop.Forget(&forgotten);
    loop.RunOnce(1ms);
    EXPECT_EQ(forgotten, 1);
}

TEST(PollLoop, WatchersHearTheirDescriptorAndTheirTime) {
    PollLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto watcher = loop.MakeWatcher();
    std::string heard;
    watcher->Watch(
        fds[0],
        [&] {
            char c = 0;
            if (read(fds[0], &c, 1) == 1) heard += c;
        },
        [&] { heard += '!'; });
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    loop.RunOnce(100ms);
    EXPECT_EQ(heard, "a");

    // Not reading: the byte waits; the time still comes.
    watcher->SetReading(false);
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    watcher->WakeAt(PollLoop::Clock::now() + 5ms);
    loop.RunOnce(100ms);
    EXPECT_EQ(heard, "a!");
    watcher->SetReading(true);
    loop.RunOnce(100ms);
    EXPECT_EQ(heard, "a!b");

    // A cancelled time never comes; an unwatched descriptor is not heard.
    watcher->WakeAt(PollLoop::Clock::now() + 1ms);
    watcher->CancelWake();
    watcher->Unwatch();
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    loop.RunOnce(20ms);
    EXPECT_EQ(heard, "a!b");

    // A watcher that goes inside its own call-back is gone at once.
    watcher->Watch(fds[0], [&] { watcher.reset(); }, {});
    loop.RunOnce(100ms);
    EXPECT_EQ(watcher, nullptr);
    loop.RunOnce(5ms);  // the byte still waits, and nobody is called for it
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace quillon
