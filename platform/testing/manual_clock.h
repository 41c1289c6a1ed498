#pragma once
// Test double: a clock and timer service that move only when the test says so.

#include <cstdint>
#include <map>
#include <utility>

#include "platform/clock.h"

namespace quillon::testing {

class ManualClock final : public TickSource, public TimerService {
  public:
    explicit ManualClock(Tick start = 1000) : now_(start) {}

    Tick GetTickCount() const override { return static_cast<Tick>(now_); }

    TimerId StartTimer(std::chrono::milliseconds interval, bool periodic,
                       std::function<void()> callback) override;
    void StopTimer(TimerId id) override;

    // Moves time forward, firing every timer that falls due on the way, in due order (equal
    // due times in start order). Callbacks may start and stop timers.
    void Advance(std::chrono::milliseconds by);
    // Fires the next timer at once, moving time to its due time; false when none is running.
    bool RunNextTimer();

    // When the next timer falls due; false when none is running.
    bool NextDueTime(uint64_t& due) const;

    size_t ActiveTimers() const { return timers_.size(); }
    uint64_t Now() const { return now_; }

  private:
    struct Timer {
        uint64_t due;
        std::chrono::milliseconds interval;
        bool periodic;
        std::function<void()> callback;
    };
    void Fire(std::map<TimerId, Timer>::iterator it);
    std::map<TimerId, Timer>::iterator NextDue();

    uint64_t now_;
    TimerId nextId_ = 1;
    std::map<TimerId, Timer> timers_;
};

}  // namespace quillon::testing
