#pragma once
// Time services: the wrapping 32-bit millisecond tick and one-shot/periodic timers.
// Injected everywhere so that tests drive time by hand.

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillon {

// Milliseconds since some fixed start; wraps after about 49.7 days. Differences are taken as
// 32-bit unsigned values, so a wrap between two stamps does no harm.
using Tick = uint32_t;

class TickSource {
  public:
    virtual ~TickSource() = default;
    virtual Tick GetTickCount() const = 0;
};

// The real tick: std::chrono::steady_clock truncated to 32 bits.
class SteadyTickSource final : public TickSource {
  public:
    Tick GetTickCount() const override;
};

using TimerId = uint64_t;
inline constexpr TimerId kNoTimer = 0;

// Timers whose callbacks run on the thread that owns the service (the UI thread).
class TimerService {
  public:
    virtual ~TimerService() = default;
    // Starts a timer; the callback runs after `interval`, and every `interval` after that when
    // `periodic`. Never returns kNoTimer.
    virtual TimerId StartTimer(std::chrono::milliseconds interval, bool periodic,
                               std::function<void()> callback) = 0;
    // Stops a timer; unknown or already finished ids are ignored. Safe from within a callback.
    virtual void StopTimer(TimerId id) = 0;
};

}  // namespace quillon
