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

    // When the earliest timer falls due; nothing when no timer runs.
    std::optional<Clock::time_point> NextDue() const;
    // Runs every timer due at `now`, earliest first (equal due times in start order); a periodic
    // timer keeps its absolute schedule. Callbacks may start and stop timers.
    void RunDue(Clock::time_point now);

  private:
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool periodic;
        std::function<void()> callback;
    };
    std::map<TimerId, Timer>::iterator Earliest();

    TimerId nextId_ = 1;
    std::map<TimerId, Timer> timers_;
};

}  // namespace quillon::sim
