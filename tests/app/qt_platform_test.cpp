// The Qt message target: what handlers post is delivered in the same round, in order, without
// starving timers; posts from another thread all arrive, in order.

#include "app/qt_platform.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillon
