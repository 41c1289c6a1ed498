#include "sim/loop_clock.h"

namespace quillon::sim {

Tick LoopClock::GetTickCount() const {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<Tick>(static_cast<uint64_t>(ms));
}

TimerId LoopClock::StartTimer(std::chrono::milliseconds interval, bool periodic,
                              std::function<void()> callback) {
    if (interval.count() < 0) interval = std::chrono::milliseconds{0};
    // A periodic timer needs some period, or it would run for ever within one RunDue().
    if (periodic && interval.count() == 0) interval = std::chrono::milliseconds{1};
    const TimerId id = nextId_++;
    const Clock::time_point due = startTime_.value_or(Clock::now()) + interval;
    timers_.emplace(id, Timer{due, interval, periodic, std::move(callback)});
    return id;
}

void LoopClock::StopTimer(TimerId id) {
    timers_.erase(id);
}

std::map<TimerId, LoopClock::Timer>::iterator LoopClock::Earliest(TimerId before) {
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end() && it->first < before; ++it) {
        if (best == timers_.end() || it->second.due < best->second.due) best = it;
    }
    return best;
}

std::optional<LoopClock::Clock::time_point> LoopClock::NextDue() const {
    std::optional<Clock::time_point> due;
    for (const auto& [id, t] : timers_) {
        if (!due || t.due < *due) due = t.due;
    }
    return due;
}

void LoopClock::RunDue(Clock::time_point now) {
    // Timers the callbacks start wait for the next call, even when already due: a callback that
    // starts another at once cannot keep this one running for ever.
    const TimerId before = nextId_;
    for (auto it = Earliest(before); it != timers_.end() && it->second.due <= now;
         it = Earliest(before)) {
        auto callback = it->second.callback;  // the callback may stop its own timer
        if (it->second.periodic) {
            it->second.due += it->second.interval;
        } else {
            timers_.erase(it);
        }
        callback();
    }
}

}  // namespace quillon::sim
