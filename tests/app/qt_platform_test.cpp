// The Qt call queue: what calls post runs in the same round, in order, without starving timers;
// posts from another thread all arrive, in order; a post from the UI thread outside any call runs
// too; a forgotten owner's calls never run. The descriptor watcher: readability while reading is
// on, times to below a millisecond, and an end from within its own call-back.

#include "app/qt_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillon {
namespace {

class QtPlatformTest : public ::testing::Test {
  protected:
    // One application object for the whole suite: the call pump belongs to its thread.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "qt_platform_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
        UiCallQueue();  // bound to this thread
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    // Runs the event loop until `quit` is called or `limit` passes; false on the limit.
    static bool RunLoop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        bool timedOut = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        guard.start(static_cast<int>(limit.count()));
        QCoreApplication::exec();
        return !timedOut;
    }

    static QCoreApplication* app_;
};

QCoreApplication* QtPlatformTest::app_ = nullptr;

// Posts `id` to `calls`, to be handed to `handle` on the UI thread.
void PostId(std::function<void(uint32_t)>& handle, uint32_t id) {
    UiCallQueue().Post(&handle, [&handle, id] { handle(id); });
}

TEST_F(QtPlatformTest, AChainOfPostsFromCallsRunsBeforeTheNextRound) {
    // A zero timer started by the first call fires in a later round of the loop; the chain of
    // posts the calls make runs before it.
    std::vector<std::string> order;
    constexpr uint32_t kChain = 10;
    std::function<void(uint32_t)> handle = [&](uint32_t id) {
        order.push_back("call " + std::to_string(id));
        if (id == 1) {
            QTimer::singleShot(0, [&] {
                order.push_back("timer");
                QCoreApplication::exit(0);
            });
        }
        if (id < kChain) PostId(handle, id + 1);
    };
    PostId(handle, 1);
    ASSERT_TRUE(RunLoop());
    std::vector<std::string> expected;
    for (uint32_t id = 1; id <= kChain; ++id) expected.push_back("call " + std::to_string(id));
    expected.push_back("timer");
    EXPECT_EQ(order, expected);
}

TEST_F(QtPlatformTest, ACallThatPostsItselfForEverDoesNotStarveTimers) {
    // Past this the chain stops, so that a pump that never lets the timer in fails, not hangs.
    constexpr uint64_t kGiveUp = 100'000;
    uint64_t delivered = 0;
    uint64_t deliveredWhenTimerFired = 0;
    std::function<void(uint32_t)> handle = [&](uint32_t) {
        // The timer starts inside the round, so only a round that ends can let it in.
        if (++delivered == 1) {
            QTimer::singleShot(0, [&] {
                deliveredWhenTimerFired = delivered;
                QCoreApplication::exit(0);
            });
        }
        if (delivered < kGiveUp) PostId(handle, 1);
    };
    PostId(handle, 1);
    ASSERT_TRUE(RunLoop()) << "the timer never got its turn";
    EXPECT_LT(deliveredWhenTimerFired, 1'000u);
}

TEST_F(QtPlatformTest, PostsFromAnotherThreadAllArriveInOrder) {
    constexpr uint32_t kPosts = 20'000;
    std::vector<uint32_t> got;
    std::function<void(uint32_t)> handle = [&](uint32_t id) {
        got.push_back(id);
        if (got.size() == kPosts) QCoreApplication::exit(0);
    };
    std::thread poster([&] {
        for (uint32_t id = 0; id < kPosts; ++id) {
            PostId(handle, id);
            // Now and then the loop catches up and goes idle: every wake-up path is taken.
            if (id % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool finished = RunLoop();
    poster.join();
    ASSERT_TRUE(finished) << got.size() << " of " << kPosts << " arrived";
    for (uint32_t i = 0; i < kPosts; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(QtPlatformTest, APostFromTheUiThreadOutsideAnyCallRuns) {
    // As a transport's notice posted from a descriptor's call-back.
    std::vector<uint32_t> got;
    std::function<void(uint32_t)> handle = [&](uint32_t id) {
        got.push_back(id);
        if (id == 2) QCoreApplication::exit(0);
    };
    QTimer::singleShot(1, [&] { PostId(handle, 1); });
    QTimer::singleShot(20, [&] { PostId(handle, 2); });  // the loop was idle before it
    ASSERT_TRUE(RunLoop());
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
}

TEST_F(QtPlatformTest, AForgottenOwnersCallsNeverRun) {
    std::vector<uint32_t> got;
    std::function<void(uint32_t)> gone = [&](uint32_t id) { got.push_back(id); };
    std::function<void(uint32_t)> kept = [&](uint32_t id) {
        got.push_back(id);
        QCoreApplication::exit(0);
    };
    PostId(gone, 1);
    PostId(kept, 2);
    PostId(gone, 3);
    UiCallQueue().Forget(&gone);
    ASSERT_TRUE(RunLoop());
    EXPECT_EQ(got, (std::vector<uint32_t>{2}));
}

TEST_F(QtPlatformTest, FdWatcherCallsBackWhileReadingAndStopsFromWithin) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    QtFdWatcher watcher;
    int readable = 0;
    bool stoppedTooSoon = false;
    watcher.Watch(
        fds[0],
        [&] {
            char c;
            ASSERT_EQ(read(fds[0], &c, 1), 1);
            if (++readable == 1) {
                // Off while a byte waits: no call until it is on again.
                watcher.SetReading(false);
                ASSERT_EQ(write(fds[1], "b", 1), 1);
                QTimer::singleShot(30, [&] { watcher.SetReading(true); });
                QTimer::singleShot(10, [&] { stoppedTooSoon = readable != 1; });
            } else {
                watcher.Unwatch();  // from within its own call-back
                ASSERT_EQ(write(fds[1], "c", 1), 1);
                QTimer::singleShot(30, [] { QCoreApplication::exit(0); });
            }
        },
        [] {});
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(RunLoop());
    EXPECT_FALSE(stoppedTooSoon);
    EXPECT_EQ(readable, 2) << "no call after Unwatch";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(QtPlatformTest, FdWatcherWakesOnceAtItsTimeAndNotWhenCancelled) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    QtFdWatcher watcher;
    using Clock = FdWatcher::Clock;
    std::vector<Clock::duration> early;  // how long before its time each wake came (if it did)
    int wakes = 0;
    Clock::time_point due;
    watcher.Watch(
        fds[0], [] {},
        [&] {
            ++wakes;
            early.push_back(due - Clock::now());
            if (wakes == 1) {
                // A cancelled time does not come; the one after it does.
                watcher.WakeAt(Clock::now() + std::chrono::milliseconds(5));
                watcher.CancelWake();
                due = Clock::now() + std::chrono::microseconds(700);
                watcher.WakeAt(due);
            } else {
                QTimer::singleShot(30, [] { QCoreApplication::exit(0); });
            }
        });
    due = Clock::now() + std::chrono::microseconds(1500);  // not a whole number of milliseconds
    watcher.WakeAt(due);
    ASSERT_TRUE(RunLoop());
    EXPECT_EQ(wakes, 2);
    for (const auto e : early) EXPECT_LE(e, Clock::duration::zero()) << "woken before its time";
    watcher.Unwatch();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quillon
