#pragma once
// One thread's event loop on ppoll(2), without Qt: timers, descriptor watchers and calls handed
// over from other threads. quillon-cli runs on it: per reply it wakes once and runs only this
// program's own code, where a general-purpose loop walks its sources, posted events and timer
// lists on every wake-up.
//
// Threads: everything runs on the thread that calls Run, except Post, which any thread may call.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/call_queue.h"
#include "platform/clock.h"
#include "platform/fd_watcher.h"

namespace quillon {

class PollLoop final : public TimerService, public CallQueue {
  public:
    using Clock = std::chrono::steady_clock;

    PollLoop();
    ~PollLoop() override;
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    TimerId StartTimer(std::chrono::milliseconds interval, bool periodic,
                       std::function<void()> callback) override;
    void StopTimer(TimerId id) override;

    void Post(const void* owner, std::function<void()> call) override;
    void Forget(const void* owner) override;

    // A watcher of one descriptor on this loop; it must not outlive the loop.
    std::unique_ptr<FdWatcher> MakeWatcher();

    // Runs until Quit; returns Quit's code.
    int Run();
    // Run returns `code` once the call-back at hand is over.
    void Quit(int code);
    // One wait of at most `limit` and what became due (for tests). Not from within a call-back:
    // rounds do not nest.
    void RunOnce(Clock::duration limit);

  private:
    class Watcher;
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool periodic = false;
        std::function<void()> callback;
    };
    struct WatchEntry {
        int fd = -1;
        bool reading = false;
        std::optional<Clock::time_point> wake;
        std::function<void()> onReadable;
        std::function<void()> onDue;
    };

    void RunPosted();
    void RunDueTimers(Clock::time_point now);
    std::optional<Clock::time_point> NextDue() const;

    int wakeFd_ = -1;  // eventfd: a call was posted from another thread
    TimerId nextTimer_ = 1;
    std::map<TimerId, Timer> timers_;
    uint64_t nextWatch_ = 1;
    std::map<uint64_t, WatchEntry> watches_;
    std::mutex postLock_;
    std::deque<std::pair<const void*, std::function<void()>>> posted_;
    std::atomic<bool> anyPosted_{false};  // posted_ is not empty: read without the lock
    // Kept from round to round: a round allocates nothing.
    std::vector<pollfd> fds_;
    std::vector<uint64_t> fdIds_;
    std::vector<uint64_t> due_;
    bool quit_ = false;
    int code_ = 0;
};

}  // namespace quillon
