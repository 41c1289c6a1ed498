#pragma once
// Call-backs on the owner's thread when a descriptor has something to read, or at a time: what
// lets a transport read on the thread that uses the bytes, from its event loop, without a thread
// of its own (one wake-up per reply instead of two, and no hand-over between threads).

#include <chrono>
#include <functional>

namespace quillon {

class FdWatcher {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~FdWatcher() = default;

    // From now on `onReadable` runs whenever `fd` is readable (while reading is on), and `onDue`
    // once when a time set with WakeAt comes. Replaces an earlier watch; reading starts on.
    virtual void Watch(int fd, std::function<void()> onReadable, std::function<void()> onDue) = 0;
    // Stops both call-backs; safe from within either of them.
    virtual void Unwatch() = 0;
    // Whether readability is watched.
    virtual void SetReading(bool on) = 0;
    // `onDue` runs once at `when`, to well below a millisecond; replaces an earlier time.
    virtual void WakeAt(Clock::time_point when) = 0;
    virtual void CancelWake() = 0;
};

}  // namespace quillon
