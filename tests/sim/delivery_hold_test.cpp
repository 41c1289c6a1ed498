#include "sim/delivery_hold.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;
using TP = DeliveryHold::TimePoint;
using Bytes = std::vector<uint8_t>;

const TP t0 = TP{} + 1h;

// Everything due at `now`, in the order it goes on.
Bytes TakeDue(DeliveryHold& hold, TP now) {
    Bytes out;
    for (auto due = hold.Due(now); !due.empty(); due = hold.Due(now)) {
        out.insert(out.end(), due.begin(), due.end());
        hold.Consume(due.size());
    }
    return out;
}

TEST(DeliveryHold, HoldsFromTheFirstByteAndLaterBytesDoNotRestartTheTimer) {
    DeliveryHold hold(16ms);
    const Bytes reply = {1, 2, 3};
    const Bytes next = {4, 5};
    hold.Queue(reply.data(), reply.size(), t0);
    hold.Queue(next.data(), next.size(), t0 + 10ms);  // inside the wait: joins it

    EXPECT_EQ(hold.NextDeadline(), t0 + 16ms);
    EXPECT_TRUE(hold.Due(t0 + 16ms - 1ns).empty());
    EXPECT_EQ(hold.Pending(), 5u);
    EXPECT_EQ(TakeDue(hold, t0 + 16ms), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(hold.NextDeadline());

    // The first byte after the timer ran out starts a wait of its own.
    const Bytes late = {6};
    hold.Queue(late.data(), late.size(), t0 + 16ms);
    EXPECT_EQ(hold.NextDeadline(), t0 + 32ms);
    EXPECT_TRUE(hold.Due(t0 + 31ms).empty());
    EXPECT_EQ(TakeDue(hold, t0 + 32ms), Bytes{6});
    EXPECT_EQ(hold.Pending(), 0u);
}

TEST(DeliveryHold, BytesKeepTheirOrderAcrossWaitsAndPartialDelivery) {
    DeliveryHold hold(5ms);
    const Bytes first = {10, 11, 12, 13};
    const Bytes second = {20, 21};
    hold.Queue(first.data(), first.size(), t0);
    hold.Queue(second.data(), second.size(), t0 + 7ms);  // after the first wait ran out

    // A consumer that wakes late and takes part of the first wait's bytes at a time (a full
    // pipe) still gets the first wait whole before the second, which is due by then too.
    const TP late = t0 + 20ms;
    ASSERT_EQ(hold.Due(late).size(), 4u);
    hold.Consume(3);
    EXPECT_EQ(hold.Due(late).size(), 1u);
    EXPECT_EQ(TakeDue(hold, late), (Bytes{13, 20, 21}));

    // The second wait is not due before its own time.
    hold.Queue(first.data(), first.size(), t0 + 30ms);
    hold.Queue(second.data(), second.size(), t0 + 36ms);
    EXPECT_EQ(TakeDue(hold, t0 + 35ms), first);
    EXPECT_TRUE(hold.Due(t0 + 40ms).empty());
    EXPECT_EQ(TakeDue(hold, t0 + 41ms), second);
}

TEST(DeliveryHold, LatencyZeroPassesBytesOnAsTheyArrive) {
    DeliveryHold hold;
    const Bytes bytes = {7, 8, 9};
    hold.Queue(bytes.data(), bytes.size(), t0);
    EXPECT_EQ(TakeDue(hold, t0), bytes);
}

}  // namespace
}  // namespace quillon::sim
