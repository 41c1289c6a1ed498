#include "app/qt_platform.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/timed_wait.h"

namespace quillon {
namespace {

// Carries posted calls to the UI thread. The calls wait in our own locked queue and an eventfd
// wakes the event loop, so no Qt object crosses threads (which also keeps the hand-over visible
// to ThreadSanitizer), and one queue keeps the order of posts from every poster.
// One write to the eventfd wakes the loop for every call posted until the round that empties
// the queue, and a round also runs what its own calls post (up to kMostPerRound calls). A post
// from the UI thread itself needs no eventfd at all: every pass of its event loop starts by
// running what waits (the dispatcher's awake and aboutToBlock signals).
class CallPump {
  public:
    // Past this many calls in one round the rest wait for the next, so that timers and other
    // events get their turn.
    static constexpr size_t kMostPerRound = 64;

    CallPump() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), owner_(std::this_thread::get_id()) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] { Drain(); });
        if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance()) {
            QObject::connect(loop, &QAbstractEventDispatcher::awake, [this] { DrainWaiting(); });
            QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock,
                             [this] { DrainWaiting(); });
            loopHooked_ = true;
        }
    }

    void Post(const void* owner, std::function<void()> call) {
        const bool local = loopHooked_ && std::this_thread::get_id() == owner_;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(owner, std::move(call));
            if (!local) {
                wake = !signalled_;
                signalled_ = true;
            }
        }
        if (wake) Wake();
    }

    // Drops what waits from an owner that goes away.
    void Forget(const void* owner) {
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [owner](const auto& item) { return item.first == owner; });
    }

  private:
    void Wake() {
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }

    // The eventfd stays set while a round runs, so that a post meanwhile, from any thread, needs
    // no write: the round or the next one (the loop comes back while the eventfd is set) takes it.
    void Drain() {
        for (size_t i = 0; i < kMostPerRound; ++i) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) break;
                call = std::move(queue_.front().second);
                queue_.pop_front();
            }
            call();
        }
        std::lock_guard lock(mutex_);
        // Cleared with the queue empty, under the lock: a post after this wakes us again.
        if (queue_.empty() && signalled_) TakeSignal();
        // Left for the next round: the loop must come back without waiting for anything else.
        if (!queue_.empty() && !signalled_) {
            signalled_ = true;
            Wake();
        }
    }

    // At the start of a pass of the UI thread's loop: what its own posts left.
    void DrainWaiting() {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
        }
        Drain();
    }

    // Resets the eventfd and the flag that says it is set; the caller holds the lock.
    void TakeSignal() {
        uint64_t count = 0;
        (void)!read(fd_, &count, sizeof count);
        signalled_ = false;
    }

    int fd_;
    std::thread::id owner_;
    bool loopHooked_ = false;  // the UI thread's loop runs its own posts (see Post)
    QSocketNotifier* notifier_;
    std::mutex mutex_;
    std::deque<std::pair<const void*, std::function<void()>>> queue_;
    bool signalled_ = false;  // the eventfd is set: a post need not set it again
};

// Made on the UI thread by the first use; lives as long as the process.
CallPump& Pump() {
    static CallPump* pump = new CallPump();
    return *pump;
}

}  // namespace

QtCallQueue::QtCallQueue() {
    Pump();  // made here, on the UI thread
}

void QtCallQueue::Post(const void* owner, std::function<void()> call) {
    Pump().Post(owner, std::move(call));
}

void QtCallQueue::Forget(const void* owner) {
    Pump().Forget(owner);
}

QtCallQueue& UiCallQueue() {
    static QtCallQueue queue;
    return queue;
}

QtFdWatcher::QtFdWatcher() : timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    // Without a timerfd a hold ends when its bytes come or the next one does; nothing is lost.
    if (timerFd_ < 0) return;
    timerNotifier_ = new QSocketNotifier(timerFd_, QSocketNotifier::Read);
    QObject::connect(timerNotifier_, &QSocketNotifier::activated, [this] { Due(); });
}

QtFdWatcher::~QtFdWatcher() {
    delete reading_;
    delete timerNotifier_;
    if (timerFd_ >= 0) ::close(timerFd_);
}

void QtFdWatcher::Watch(int fd, std::function<void()> onReadable, std::function<void()> onDue) {
    Unwatch();
    onReadable_ = std::move(onReadable);
    onDue_ = std::move(onDue);
    reading_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(reading_, &QSocketNotifier::activated, [this] {
        // The call-back may end the watch: it must not be destroyed while it runs.
        const auto call = onReadable_;
        if (call) call();
    });
}

void QtFdWatcher::Unwatch() {
    CancelWake();
    if (reading_ != nullptr) {
        // Possibly from within its own signal: deleted once the event loop has left it.
        reading_->setEnabled(false);
        reading_->deleteLater();
        reading_ = nullptr;
    }
    onReadable_ = {};
    onDue_ = {};
}

void QtFdWatcher::SetReading(bool on) {
    if (reading_ != nullptr) reading_->setEnabled(on);
}

void QtFdWatcher::WakeAt(Clock::time_point when) {
    if (timerFd_ < 0) return;
    // steady_clock is CLOCK_MONOTONIC; a time already past still fires (it_value may not be 0).
    itimerspec expiry{};
    expiry.it_value = ToTimespec(
        std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds{1}, when.time_since_epoch()));
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void QtFdWatcher::CancelWake() {
    if (timerFd_ < 0) return;
    const itimerspec off{};
    // Also forgets an expiry not yet taken: Due then finds nothing to read.
    timerfd_settime(timerFd_, 0, &off, nullptr);
}

void QtFdWatcher::Due() {
    uint64_t expirations = 0;
    // Nothing to read: cancelled after it fired, within this round of the loop.
    if (read(timerFd_, &expirations, sizeof expirations) != sizeof expirations) return;
    const auto call = onDue_;
    if (call) call();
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
        firing_ = id;
        if (!periodic) StopTimer(id);  // finished before the callback, which may start another
        callback();
        firing_ = kNoTimer;
    });
    timers_[id] = timer;
    timer->start();
    return id;
}

void QtTimerService::StopTimer(TimerId id) {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    // A timer cannot be deleted from inside its own signal.
    if (id == firing_) {
        it->second->deleteLater();
    } else {
        delete it->second;
    }
    timers_.erase(it);
}

}  // namespace quillon
