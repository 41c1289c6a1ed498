#pragma once
// Waiting until a time on std::chrono::steady_clock: the timespec the system calls take, and how
// late timed wake-ups come, learnt from the wake-ups themselves.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quillon {

// `wait` as a timespec; a negative wait counts as none.
inline timespec ToTimespec(std::chrono::nanoseconds wait) {
    const int64_t ns = std::max<int64_t>(0, wait.count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The usual delay of a loop's timed wake-ups, as a running mean: a loop that asks to be woken
// that much before its time acts, on average, on time.
class TimerLateness {
  public:
    using Duration = std::chrono::steady_clock::duration;
    // A wake-up later than this is an outlier (the machine was busy), not the usual delay.
    static constexpr std::chrono::milliseconds kMost{1};

    void Learn(Duration late) {
        late = std::clamp<Duration>(late, Duration::zero(), kMost);
        usual_ += (late - usual_) / 8;
    }
    Duration Usual() const { return usual_; }

  private:
    Duration usual_{};
};

}  // namespace quillon
