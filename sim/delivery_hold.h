#pragma once
// The host-side USB-serial adapter's latency timer: bytes that came in over the line wait until
// the timer, started by the first byte held, runs out; then everything held goes on at once.
// Bytes arriving meanwhile join the wait without restarting it, and keep their order. Latency 0
// passes every byte on as it arrives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quillon::sim {

class DeliveryHold {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    explicit DeliveryHold(Clock::duration latency = Clock::duration::zero()) : latency_(latency) {}

    // Applies to bytes that start a new wait.
    void SetLatency(Clock::duration latency) { latency_ = latency; }
    Clock::duration Latency() const { return latency_; }

    // Bytes that arrived at `at` (in order of arrival).
    void Queue(const uint8_t* bytes, size_t count, TimePoint at);
    // The bytes at the front that may go on by `now` (call again after Consume()).
    std::span<const uint8_t> Due(TimePoint now) const;
    // The first `count` bytes went on.
    void Consume(size_t count);
    // When the next bytes may go on; nothing when none are held.
    std::optional<TimePoint> NextDeadline() const;
    size_t Pending() const { return pending_; }

  private:
    // The bytes of one wait: they go on together at `release`.
    struct Batch {
        TimePoint release;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };

    Clock::duration latency_;
    std::deque<Batch> batches_;
    size_t pending_ = 0;
};

}  // namespace quillon::sim
