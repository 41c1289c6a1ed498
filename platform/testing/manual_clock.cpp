/*
 * Keeps the test's timers in a map by id, each with an absolute due tick, and moves the clock only
 * through Advance or RunNextTimer. Both pick the earliest timer with NextDue and hand it to Fire.
 * Fire moves now_ up to the due time, reschedules or removes the timer, then runs its callback.
 */
#include "platform/testing/manual_clock.h"

#include <algorithm>

namespace quillon::testing {

TimerId ManualClock::StartTimer(std::chrono::milliseconds interval, bool periodic,
                                std::function<void()> callback) {
    const TimerId id = nextId_++;
    // A zero or negative interval makes the timer due at once: started at tick 1000 with -5 ms, it
    // is due at 1000.
    const auto step = static_cast<uint64_t>(interval.count() > 0 ? interval.count() : 0);
    timers_.emplace(id, Timer{now_ + step, interval, periodic, std::move(callback)});
    return id;
}

void ManualClock::StopTimer(TimerId id) {
    timers_.erase(id);
}

std::map<TimerId, ManualClock::Timer>::iterator ManualClock::NextDue() {
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // Strict less-than keeps the first of equal due times in map order, and ids come from an
        // increasing nextId_, so ties fire in start order.
        if (best == timers_.end() || it->second.due < best->second.due) best = it;
    }
    return best;
}

void ManualClock::Fire(std::map<TimerId, Timer>::iterator it) {
    // Time never moves backwards: a timer that is already overdue fires at the current time.
    if (it->second.due > now_) now_ = it->second.due;
    std::function<void()> callback;
    // A periodic timer with a zero interval fires once and is removed, so Advance cannot keep
    // firing it at one due time.
    if (it->second.periodic && it->second.interval.count() > 0) {
        // The reschedule happens before the callback runs: a 100 ms timer due at 1100 becomes due
        // at 1200, so a StopTimer inside the callback removes the new entry.
        it->second.due += static_cast<uint64_t>(it->second.interval.count());
        callback = it->second.callback;  // a copy: the callback may stop its own timer
    } else {
        callback = std::move(it->second.callback);
        timers_.erase(it);
    }
    callback();
}

void ManualClock::Advance(std::chrono::milliseconds by) {
    const uint64_t target = now_ + static_cast<uint64_t>(by.count());
    // NextDue is looked up again after each fire, because a callback may add or erase timers,
    // including the one just found.
    for (auto it = NextDue(); it != timers_.end() && it->second.due <= target; it = NextDue()) {
        Fire(it);
    }
    // Time ends at the target even when the last timer fired earlier.
    now_ = target;
}

bool ManualClock::NextDueTime(uint64_t& due) const {
    if (timers_.empty()) return false;
    due = UINT64_MAX;
    for (const auto& [id, timer] : timers_) due = std::min(due, timer.due);
    return true;
}

bool ManualClock::RunNextTimer() {
    auto it = NextDue();
    if (it == timers_.end()) return false;
    Fire(it);
    return true;
}

}  // namespace quillon::testing
