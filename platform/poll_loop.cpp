#include "platform/poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/timed_wait.h"

namespace quillon {

// A watcher is a handle on an entry of the loop's table: the loop may be inside a call-back of
// the entry when the handle changes or removes it.
class PollLoop::Watcher final : public FdWatcher {
  public:
    Watcher(PollLoop& loop, uint64_t id) : loop_(loop), id_(id) {}
    ~Watcher() override { loop_.watches_.erase(id_); }

    void Watch(int fd, std::function<void()> onReadable, std::function<void()> onDue) override {
        loop_.watches_[id_] = {fd, true, std::nullopt, std::move(onReadable), std::move(onDue)};
    }
    void Unwatch() override { loop_.watches_[id_] = {}; }
    void SetReading(bool on) override { loop_.watches_[id_].reading = on; }
    void WakeAt(Clock::time_point when) override { loop_.watches_[id_].wake = when; }
    void CancelWake() override { loop_.watches_[id_].wake.reset(); }

  private:
    PollLoop& loop_;
    uint64_t id_;
};

PollLoop::PollLoop() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollLoop::~PollLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

TimerId PollLoop::StartTimer(std::chrono::milliseconds interval, bool periodic,
                             std::function<void()> callback) {
    const TimerId id = nextTimer_++;
    timers_[id] = {Clock::now() + interval, interval, periodic, std::move(callback)};
    return id;
}

void PollLoop::StopTimer(TimerId id) {
    timers_.erase(id);
}

void PollLoop::Post(const void* owner, std::function<void()> call) {
    {
        std::lock_guard lock(postLock_);
        posted_.emplace_back(owner, std::move(call));
        anyPosted_ = true;
    }
    const uint64_t one = 1;
    // Full only after 2^64 - 2 posts nobody ran; the call is queued all the same.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void PollLoop::Forget(const void* owner) {
    std::lock_guard lock(postLock_);
    std::erase_if(posted_, [owner](const auto& p) { return p.first == owner; });
    anyPosted_ = !posted_.empty();
}

std::unique_ptr<FdWatcher> PollLoop::MakeWatcher() {
    const uint64_t id = nextWatch_++;
    watches_[id] = {};
    return std::make_unique<Watcher>(*this, id);
}

int PollLoop::Run() {
    quit_ = false;
    while (!quit_) RunOnce(std::chrono::hours(24));
    return code_;
}

void PollLoop::Quit(int code) {
    quit_ = true;
    code_ = code;
}

[[gnu::hot]] std::optional<PollLoop::Clock::time_point> PollLoop::NextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, timer] : timers_)
        if (!next || timer.due < *next) next = timer.due;
    for (const auto& [id, watch] : watches_)
        if (watch.wake && (!next || *watch.wake < *next)) next = watch.wake;
    return next;
}

[[gnu::hot]] void PollLoop::RunOnce(Clock::duration limit) {
    // Calls posted from this thread run first, before anything waits.
    if (anyPosted_) limit = Clock::duration::zero();
    const auto start = Clock::now();
    auto until = start + limit;
    if (const auto due = NextDue()) until = std::min(until, *due);

    fds_.clear();
    fdIds_.clear();
    fds_.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [id, watch] : watches_) {
        if (watch.fd < 0 || !watch.reading) continue;
        fds_.push_back({watch.fd, POLLIN, 0});
        fdIds_.push_back(id);
    }
    const timespec timeout = ToTimespec(until - start);
    const int ready = ::ppoll(fds_.data(), fds_.size(), &timeout, nullptr);
    if (ready > 0 && (fds_[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (anyPosted_) RunPosted();
    if (ready > 0) {
        // By index: a call-back may watch another descriptor, which this round did not poll.
        const size_t polled = fds_.size();
        for (size_t i = 1; i < polled && !quit_; ++i) {
            if (fds_[i].revents == 0) continue;
            // The entry may have gone, or stopped reading, in an earlier call-back of this round.
            const auto it = watches_.find(fdIds_[i - 1]);
            if (it == watches_.end() || it->second.fd != fds_[i].fd || !it->second.reading)
                continue;
            // Copied: the call-back may end or replace the watch while it runs.
            const auto call = it->second.onReadable;
            if (call) call();
        }
    }
    if (quit_) return;
    const auto now = Clock::now();
    RunDueTimers(now);
    due_.clear();
    for (const auto& [id, watch] : watches_)
        if (watch.wake && *watch.wake <= now) due_.push_back(id);
    for (const uint64_t id : due_) {
        if (quit_) return;
        const auto it = watches_.find(id);
        if (it == watches_.end() || !it->second.wake || *it->second.wake > now) continue;
        it->second.wake.reset();
        const auto call = it->second.onDue;
        if (call) call();
    }
}

void PollLoop::RunPosted() {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lock(postLock_);
            if (posted_.empty() || quit_) return;
            call = std::move(posted_.front().second);
            posted_.pop_front();
            anyPosted_ = !posted_.empty();
        }
        call();
    }
}

[[gnu::hot]] void PollLoop::RunDueTimers(Clock::time_point now) {
    std::vector<TimerId> due;
    for (const auto& [id, timer] : timers_)
        if (timer.due <= now) due.push_back(id);
    if (due.empty()) return;
    // Oldest deadline first, as they fell due.
    std::sort(due.begin(), due.end(),
              [this](TimerId a, TimerId b) { return timers_.at(a).due < timers_.at(b).due; });
    for (const TimerId id : due) {
        if (quit_) return;
        const auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // stopped by an earlier call-back
        const auto callback = it->second.callback;
        if (it->second.periodic) {
            // The next one counts from now: a loop that fell behind does not fire in a burst.
            it->second.due = now + it->second.interval;
        } else {
            timers_.erase(it);  // finished before the call-back, which may start another
        }
        if (callback) callback();
    }
}

}  // namespace quillon
