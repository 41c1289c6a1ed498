#pragma once
// Time for a poll() loop: the millisecond tick and timers on std::chrono::steady_clock. The loop
// asks NextDue() for its timeout and calls RunDue() when it wakes. Single-threaded.

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "platform/clock.h"

namespace quillon::sim {

class LoopClock final : public TickSource, public TimerService {
  public:
    using Clock = std::chrono::steady_clock;

    Tick GetTickCount() const override;
    TimerId StartTimer(std::chrono::milliseconds interval, bool periodic,
                       std::function<void()> callback) override;
    void StopTimer(TimerId id) override;

    // The time timers start from: the loop's model time while it hands over bytes or runs timers
    // (a reply timer then counts from the packet's last byte, not from when the loop woke);
    // nothing: now. The tick stays on the steady clock, so it never runs backwards.
    void SetStartTime(std::optional<Clock::time_point> time) { startTime_ = time; }
    // When the earliest timer falls due; nothing when no timer runs.
    std::optional<Clock::time_point> NextDue() const;
    // Runs every timer due at `now`, earliest first (equal due times in start order); a periodic
    // timer keeps its absolute schedule. Callbacks may start and stop timers; those they start
    // run from the next call on.
    void RunDue(Clock::time_point now);

  private:
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool periodic;
        std::function<void()> callback;
    };
    // The timer due first among those started before `before`.
    std::map<TimerId, Timer>::iterator Earliest(TimerId before);

    TimerId nextId_ = 1;
    std::map<TimerId, Timer> timers_;
    std::optional<Clock::time_point> startTime_;
};

}  // namespace quillon::sim
