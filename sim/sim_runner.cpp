#include "sim/sim_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/host_rate.h"

namespace quillon::sim {

namespace {
constexpr size_t kReadChunk = 65536;
// Rounds of due timers one pass of the loop runs at most (see Pump).
constexpr int kMostTimersPerRound = 1000;
}

SimRunner::SimRunner(ReceiverModel& model, LoopClock& clock, int readFd, int writeFd, bool paced)
    : model_(model),
      clock_(clock),
      readFd_(readFd),
      writeFd_(writeFd),
      paced_(paced),
      in_(paced ? model.CurrentBaud() : 0),
      out_(paced ? model.CurrentBaud() : 0) {
    model_.output = [this](const uint8_t* bytes, size_t count) { SendRaw(bytes, count); };
    model_.onBaudChanged = [this](uint32_t baud) {
        if (!paced_) return;
        in_.SetBaud(baud);
        out_.SetBaud(baud);
    };
}

void SimRunner::Watch(int fd, std::function<void()> onReadable) {
    watched_.push_back({fd, std::move(onReadable)});
}

void SimRunner::SendRaw(const uint8_t* bytes, size_t count) {
    if (out_.Pending() + hold_.Pending() + count > kMaxOutputBacklog) {
        bytesDropped_ += count;
        return;
    }
    if (garble_) {
        const std::optional<uint32_t> host = HostRate(writeFd_);
        if (host && *host != model_.CurrentBaud()) {
            const std::vector<uint8_t> garbled(count, 0xFF);
            out_.Queue(garbled.data(), count, modelNow_.value_or(LinePacer::Clock::now()));
            return;
        }
    }
    out_.Queue(bytes, count, modelNow_.value_or(LinePacer::Clock::now()));
}

bool SimRunner::ReadInput() {
    uint8_t buffer[kReadChunk];
    for (;;) {
        const auto before = LinePacer::Clock::now();
        const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n > 0) {
            bytesIn_ += static_cast<uint64_t>(n);
            in_.Queue(buffer, static_cast<size_t>(n), LinePacer::Clock::now(), absentAt_);
            if (!stream_.empty()) {
                out_.Queue(stream_.data(), stream_.size(), LinePacer::Clock::now());
                stream_.clear();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            absentAt_ = before;
            return true;
        }
        // End of file or EIO: no host on the other side right now (a pty whose last host
        // closed); nothing to read.
        return n == 0 || errno == EIO;
    }
}

bool SimRunner::WriteOutput(LinePacer::Clock::time_point now) {
    writeBlocked_ = false;
    // Bytes through the line reach the adapter when the line delivered them, a burst at once: a
    // round that runs for other reasons while one is on the line leaves it there.
    const auto burstDone = OutputWake();
    for (auto due = burstDone && *burstDone <= now ? out_.Due(now) : std::span<const uint8_t>{};
         !due.empty(); due = out_.Due(now)) {
        hold_.Queue(due.data(), due.size(), out_.NextDeadline().value_or(now));
        out_.Consume(due.size());
    }
    for (auto due = hold_.Due(now); !due.empty(); due = hold_.Due(now)) {
        const ssize_t n = ::write(writeFd_, due.data(), due.size());
        if (n > 0) {
            hold_.Consume(static_cast<size_t>(n));
            bytesOut_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writeBlocked_ = true;
            return true;
        }
        failure_ = std::string("writing to the host failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void SimRunner::Pump(LinePacer::Clock::time_point now) {
    // The model may get bytes late (InputWake); each timer still runs after the bytes that came
    // before it, as if they had been given one by one. Timers the bytes or timers start that
    // fall due by `now` run in the same round, up to a bound: a timer that keeps starting
    // another one at once must not keep the loop from the host.
    int timersLeft = kMostTimersPerRound;
    for (;;) {
        for (auto timer = clock_.NextDue(); timer && *timer <= now && timersLeft > 0;
             timer = clock_.NextDue(), --timersLeft) {
            FeedInput(*timer);
            SetModelNow(*timer);
            clock_.RunDue(*timer);
        }
        FeedInput(now);
        const auto next = clock_.NextDue();
        if (!next || *next > now || timersLeft <= 0) break;
    }
    SetModelNow(std::nullopt);
}

void SimRunner::SetModelNow(std::optional<LinePacer::Clock::time_point> time) {
    modelNow_ = time;
    clock_.SetStartTime(time);
}

void SimRunner::FeedInput(LinePacer::Clock::time_point until) {
    for (auto due = in_.Due(until); !due.empty(); due = in_.Due(until)) {
        const size_t n = due.size();
        const auto silence = in_.SilenceBeforeNext();
        SetModelNow(in_.DeadlineAhead(n - 1));
        if (silence) {
            model_.ReceiveAfterSilence(due.data(), n, std::chrono::duration_cast<Millis>(*silence));
        } else {
            model_.Receive(due.data(), n);
        }
        in_.Consume(n);
    }
}

std::optional<LinePacer::Clock::time_point> SimRunner::InputWake() const {
    const auto next = in_.NextDeadline();
    if (!next) return std::nullopt;
    std::array<uint8_t, ReceiverModel::kQuietLookAhead> ahead{};
    const size_t known = in_.Peek(ahead.data(), ahead.size());
    return std::min(*in_.DeadlineAhead(model_.QuietBytes({ahead.data(), known})),
                    *next + kLongestInputBatch);
}

bool SimRunner::SilenceLongerThanGap() const {
    const auto free = in_.LineFree();
    return absentAt_ && free &&
           *absentAt_ - *free > model_.Config().packetGapTimeout + std::chrono::milliseconds(1);
}

LinePacer::Clock::duration SimRunner::SilenceCheck() const {
    return std::max<LinePacer::Clock::duration>(model_.Config().packetGapTimeout / 8,
                                                std::chrono::milliseconds(1));
}

std::optional<LinePacer::Clock::time_point> SimRunner::OutputWake() const {
    const auto next = out_.NextDeadline();
    if (!next) return std::nullopt;
    return std::min(*out_.DeadlineAhead(out_.Pending() - 1), *next + kLongestBatch);
}

std::string SimRunner::Run() {
    using Clock = LinePacer::Clock;
    std::vector<pollfd> fds;
    Clock::time_point askedEnd;  // when the last timed wait was asked to end
    while (!stop_) {
        // The loop asks to be woken its timer's usual delay early, and acts as if that delay had
        // passed: bytes reach the host at their time on average, not a wake-up late each.
        const auto now = Clock::now() + lateness_.Usual();
        Pump(now);
        if (!WriteOutput(now)) return failure_;

        std::optional<Clock::time_point> wake = clock_.NextDue();
        auto earliest = [&wake](std::optional<Clock::time_point> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        earliest(InputWake());
        const bool watchSilence =
            in_.Pending() == 0 && model_.CollectingPacket() && !SilenceLongerThanGap();
        if (watchSilence) earliest(absentAt_.value_or(Clock::now()) + SilenceCheck());
        if (!writeBlocked_) {
            earliest(OutputWake());
            earliest(hold_.NextDeadline());
        }

        fds.clear();
        fds.push_back({readFd_, POLLIN, 0});
        if (writeBlocked_) {
            if (writeFd_ == readFd_) {
                fds[0].events |= POLLOUT;
            } else {
                fds.push_back({writeFd_, POLLOUT, 0});
            }
        }
        for (const auto& w : watched_) fds.push_back({w.fd, POLLIN, 0});

        timespec timeout{};
        bool timed = false;  // a wait that ends in the future: its lateness is the timer's
        if (wake) {
            const auto asked = *wake - lateness_.Usual();
            const auto left = asked - Clock::now();
            timeout = ToTimespec(left);
            timed = left > Clock::duration::zero();
            if (timed) askedEnd = asked;
        }
        const int ready = ::ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::string("poll failed: ") + std::strerror(errno);
        }
        if (ready == 0) {
            if (timed) lateness_.Learn(Clock::now() - askedEnd);
            if (watchSilence && !ReadInput())
                return std::string("reading from the host failed: ") + std::strerror(errno);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            if (!ReadInput())
                return std::string("reading from the host failed: ") + std::strerror(errno);
        } else if (fds[0].revents & POLLHUP) {
            // A pty with no host attached reports hang-up until one opens it; do not spin.
            ::usleep(1000);
        }
        for (size_t i = fds.size() - watched_.size(), w = 0; i < fds.size(); ++i, ++w) {
            if (fds[i].revents & POLLIN) watched_[w].onReadable();
        }
    }
    return {};
}

}  // namespace quillon::sim
