#pragma once
// Test double: a descriptor watcher without an event loop. Nothing runs until the test pumps it
// (RunFor, RunUntil) on its own thread, which then plays the owner's event loop: every call-back
// comes on that thread, as the Qt watcher's come on the UI thread.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/fd_watcher.h"
#include "platform/timed_wait.h"

namespace quillon::testing {

inline constexpr std::chrono::milliseconds kPumpLimit{2000};

class PollFdWatcher final : public FdWatcher {
  public:
    void Watch(int fd, std::function<void()> onReadable, std::function<void()> onDue) override {
        fd_ = fd;
        reading_ = true;
        wake_.reset();
        onReadable_ = std::move(onReadable);
        onDue_ = std::move(onDue);
    }
    void Unwatch() override {
        fd_ = -1;
        wake_.reset();
        onReadable_ = {};
        onDue_ = {};
    }
    void SetReading(bool on) override { reading_ = on; }
    void WakeAt(Clock::time_point when) override { wake_ = when; }
    void CancelWake() override { wake_.reset(); }

    bool Watching() const { return fd_ >= 0; }
    bool Reading() const { return Watching() && reading_; }
    std::optional<Clock::time_point> Wake() const { return wake_; }
    // Call-backs made so far.
    int CallBacks() const { return callBacks_; }

    // Pumps until `done` holds (looked at before the first wait and after every call-back) or
    // `limit` has passed; whether it held.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPumpLimit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end) return done();
            RunOnce(end);
        }
        return true;
    }
    // Pumps for `duration`, whatever happens.
    void RunFor(Clock::duration duration) {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) RunOnce(end);
    }

  private:
    // Waits until the descriptor is readable, the wake time comes or `end`, and makes the call
    // that is due, if any.
    void RunOnce(Clock::time_point end) {
        const auto until = wake_ ? std::min(*wake_, end) : end;
        // A negative descriptor is not watched: the wait is for the time alone.
        pollfd pfd{Reading() ? fd_ : -1, POLLIN, 0};
        const timespec timeout = ToTimespec(until - Clock::now());
        // A hung-up descriptor is readable: its read says so, as with the Qt watcher.
        if (ppoll(&pfd, 1, &timeout, nullptr) > 0 && pfd.revents != 0) {
            Call(onReadable_);
        } else if (wake_ && Clock::now() >= *wake_) {
            wake_.reset();
            Call(onDue_);
        }
    }
    void Call(const std::function<void()>& callBack) {
        // Copied: the call-back may end or replace the watch while it runs.
        const auto call = callBack;
        ++callBacks_;
        if (call) call();
    }

    int fd_ = -1;
    bool reading_ = false;
    std::optional<Clock::time_point> wake_;
    std::function<void()> onReadable_;
    std::function<void()> onDue_;
    int callBacks_ = 0;
};

}  // namespace quillon::testing
