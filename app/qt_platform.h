#pragma once
// The platform services on Qt: a call queue into the UI thread's event loop, timers on QTimer,
// and a descriptor watcher on QSocketNotifier.

#include <functional>
#include <map>

#include "platform/call_queue.h"
#include "platform/clock.h"
#include "platform/fd_watcher.h"

class QSocketNotifier;
class QTimer;

namespace quillon {

// Runs posted calls on the UI thread: the one that made it, running the Qt event loop.
class QtCallQueue final : public CallQueue {
  public:
    QtCallQueue();
    void Post(const void* owner, std::function<void()> call) override;
    void Forget(const void* owner) override;
};

// The process's queue into the UI thread's event loop. First call it on the UI thread, once the
// Qt application object exists.
QtCallQueue& UiCallQueue();

class QtTimerService final : public TimerService {
  public:
    ~QtTimerService() override;
    TimerId StartTimer(std::chrono::milliseconds interval, bool periodic,
                       std::function<void()> callback) override;
    void StopTimer(TimerId id) override;

  private:
    TimerId nextId_ = 1;
    TimerId firing_ = kNoTimer;
    std::map<TimerId, QTimer*> timers_;
};

// Watches one descriptor from the event loop of the thread that made it. Its times are a timerfd
// of its own (watched beside the descriptor): a QTimer counts whole milliseconds, longer than a
// whole reply takes on a fast line.
class QtFdWatcher final : public FdWatcher {
  public:
    QtFdWatcher();
    ~QtFdWatcher() override;
    QtFdWatcher(const QtFdWatcher&) = delete;
    QtFdWatcher& operator=(const QtFdWatcher&) = delete;

    void Watch(int fd, std::function<void()> onReadable, std::function<void()> onDue) override;
    void Unwatch() override;
    void SetReading(bool on) override;
    void WakeAt(Clock::time_point when) override;
    void CancelWake() override;

  private:
    void Due();

    int timerFd_ = -1;
    QSocketNotifier* timerNotifier_ = nullptr;
    QSocketNotifier* reading_ = nullptr;
    std::function<void()> onReadable_;
    std::function<void()> onDue_;
};

}  // namespace quillon
