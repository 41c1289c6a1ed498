#include "app/qt_platform.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

namespace quillon {
namespace {

const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent final : public QEvent {
public:
    explicit MessageEvent(const Message& m) : QEvent(kMessageEventType), message(m) {}
    Message message;
};

}  // namespace

void QtMessageTarget::Post(const Message& message) {
    QCoreApplication::postEvent(this, new MessageEvent(message));
}

void QtMessageTarget::Send(const Message& message) {
    if (handler_) handler_(message);
}

bool QtMessageTarget::event(QEvent* e) {
    if (e->type() == kMessageEventType) {
        if (handler_) handler_(static_cast<MessageEvent*>(e)->message);
        return true;
    }
    return QObject::event(e);
}

QtTimerService::~QtTimerService() {
    for (auto& [id, timer] : timers_) delete timer;
}

TimerId QtTimerService::StartTimer(std::chrono::milliseconds interval, bool periodic,
                                   std::function<void()> callback) {
    const TimerId id = nextId_++;
    auto* timer = new QTimer();
    timer->setSingleShot(!periodic);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer, &QTimer::timeout, [this, id, periodic, callback = std::move(callback)] {
        if (!periodic) StopTimer(id);  // finished before the callback, which may start another
        callback();
    });
    timers_[id] = timer;
    timer->start();
    return id;
}

void QtTimerService::StopTimer(TimerId id) {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

}  // namespace quillon
