// The Qt message target: what handlers post is delivered in the same round, in order, without
// starving timers; posts from another thread all arrive, in order; a post from the UI thread
// outside any handler is delivered too. The descriptor watcher: readability while reading is on,
// times to below a millisecond, and an end from within its own call-back.

#include "app/qt_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <memory>
#include <thread>
#include <vector>

namespace quillon {
namespace {

class QtMessageTargetTest : public ::testing::Test {
  protected:
    // One application object for the whole suite: the message pump belongs to its thread.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "qt_platform_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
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

QCoreApplication* QtMessageTargetTest::app_ = nullptr;

TEST_F(QtMessageTargetTest, AChainOfPostsFromHandlersIsDeliveredBeforeTheNextRound) {
    // A zero timer started by the first handler fires in a later round of the loop; the chain
    // of posts the handlers make is delivered before it.
    std::vector<std::string> order;
    constexpr uint32_t kChain = 10;
    QtMessageTarget target;
    target.SetHandler([&](const Message& m) {
        order.push_back("message " + std::to_string(m.id));
        if (m.id == 1) {
            QTimer::singleShot(0, [&] {
                order.push_back("timer");
                QCoreApplication::exit(0);
            });
        }
        if (m.id < kChain) target.Post({m.id + 1, 0, 0});
    });
    target.Post({1, 0, 0});
    ASSERT_TRUE(RunLoop());
    std::vector<std::string> expected;
    for (uint32_t id = 1; id <= kChain; ++id) expected.push_back("message " + std::to_string(id));
    expected.push_back("timer");
    EXPECT_EQ(order, expected);
}

TEST_F(QtMessageTargetTest, AMessageThatPostsItselfForEverDoesNotStarveTimers) {
    // Past this the chain stops, so that a pump that never lets the timer in fails, not hangs.
    constexpr uint64_t kGiveUp = 100'000;
    uint64_t delivered = 0;
    uint64_t deliveredWhenTimerFired = 0;
    QtMessageTarget target;
    target.SetHandler([&](const Message&) {
        // The timer starts inside the round, so only a round that ends can let it in.
        if (++delivered == 1) {
            QTimer::singleShot(0, [&] {
                deliveredWhenTimerFired = delivered;
                QCoreApplication::exit(0);
            });
        }
        if (delivered < kGiveUp) target.Post({1, 0, 0});
    });
    target.Post({1, 0, 0});
    ASSERT_TRUE(RunLoop()) << "the timer never got its turn";
    EXPECT_LT(deliveredWhenTimerFired, 1'000u);
}

TEST_F(QtMessageTargetTest, PostsFromAnotherThreadAllArriveInOrder) {
    constexpr uint32_t kPosts = 20'000;
    std::vector<uint32_t> got;
    QtMessageTarget target;
    target.SetHandler([&](const Message& m) {
        got.push_back(m.id);
        if (got.size() == kPosts) QCoreApplication::exit(0);
    });
    std::thread poster([&] {
        for (uint32_t id = 0; id < kPosts; ++id) {
            target.Post({id, 0, 0});
            // Now and then the loop catches up and goes idle: every wake-up path is taken.
            if (id % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool finished = RunLoop();
    poster.join();
    ASSERT_TRUE(finished) << got.size() << " of " << kPosts << " arrived";
    for (uint32_t i = 0; i < kPosts; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(QtMessageTargetTest, APostFromTheUiThreadOutsideAnyHandlerIsDelivered) {
    // As a port read on the UI thread posts its notification from a descriptor's call-back.
    std::vector<uint32_t> got;
    QtMessageTarget target;
    target.SetHandler([&](const Message& m) {
        got.push_back(m.id);
        if (m.id == 2) QCoreApplication::exit(0);
    });
    QTimer::singleShot(1, [&] { target.Post({1, 0, 0}); });
    QTimer::singleShot(20, [&] { target.Post({2, 0, 0}); });  // the loop was idle before it
    ASSERT_TRUE(RunLoop());
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
}

TEST_F(QtMessageTargetTest, FdWatcherCallsBackWhileReadingAndStopsFromWithin) {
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

TEST_F(QtMessageTargetTest, FdWatcherWakesOnceAtItsTimeAndNotWhenCancelled) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    QtFdWatcher watcher;
    using Clock = FdWatcher::Clock;
    std::vector<Clock::duration> early;  // how long before its time each wake came (if it did)
    int wakes = 0;
    Clock::time_point due;
    watcher.Watch(fds[0], [] {}, [&] {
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
