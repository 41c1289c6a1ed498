#pragma once
// The platform services on Qt: a message target that queues into the Qt event loop of the
// thread that created it, and timers on QTimer.

#include <QObject>
#include <functional>
#include <map>

#include "platform/clock.h"
#include "platform/message.h"

class QTimer;

namespace quillon {

class QtMessageTarget final : public QObject, public MessageTarget {
public:
    using Handler = std::function<void(const Message&)>;
    explicit QtMessageTarget(Handler handler = {}) : handler_(std::move(handler)) {}
    void SetHandler(Handler handler) { handler_ = std::move(handler); }

    // Thread-safe: queues an event for this object's thread.
    void Post(const Message& message) override;
    // Runs the handler now; only from this object's thread.
    void Send(const Message& message) override;

protected:
    bool event(QEvent* e) override;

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
    std::map<TimerId, QTimer*> timers_;
};

}  // namespace quillon
