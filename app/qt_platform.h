#pragma once
// The platform services on Qt: a message target that queues into the Qt event loop of the
// thread that created it, timers on QTimer, and a descriptor watcher on QSocketNotifier.

#include <functional>
#include <map>

#include "platform/clock.h"
#include "platform/fd_watcher.h"
#include "platform/message.h"

class QSocketNotifier;
class QTimer;

namespace quillon {

// Create and use on the UI thread (the one running the Qt event loop); Post works from any.
class QtMessageTarget final : public MessageTarget {
  public:
    using Handler = std::function<void(const Message&)>;
    explicit QtMessageTarget(Handler handler = {});
    ~QtMessageTarget() override;
    QtMessageTarget(const QtMessageTarget&) = delete;
    QtMessageTarget& operator=(const QtMessageTarget&) = delete;
    void SetHandler(Handler handler) { handler_ = std::move(handler); }

    // Thread-safe: queues the message for the UI thread's event loop.
    void Post(const Message& message) override;
    // Runs the handler now; only from the UI thread.
    void Send(const Message& message) override;
    // Runs the handler; the event loop calls it for posted messages.
    void Deliver(const Message& message);

  private:
    Handler handler_;
};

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
