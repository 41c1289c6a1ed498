#pragma once
// The platform services on Qt: a message target that queues into the Qt event loop of the
// thread that created it, and timers on QTimer.

#include <functional>
#include <map>

#include "platform/clock.h"
#include "platform/message.h"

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

}  // namespace quillon
