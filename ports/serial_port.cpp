#include "ports/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "ports/open_error.h"
#include "ports/serial_device.h"

namespace quillon {
namespace {

// Rates up to this one are in every driver's table; above it the driver must take any rate.
constexpr uint32_t kHighestTableRate = 115200;
// Size of one debug report line.
constexpr size_t kReportLineSize = 64;

struct FlagName {
    uint32_t flag;
    const char* text;
};
constexpr FlagName kFlagNames[] = {
    {line_error::kBreak, " CE_BREAK"},     {line_error::kFrame, " CE_FRAME"},
    {line_error::kIo, " CE_IOE"},          {line_error::kMode, " CE_MODE"},
    {line_error::kOverrun, " CE_OVERRUN"}, {line_error::kRxOverflow, " CE_RXOVER"},
    {line_error::kParity, " CE_RXPARITY"}, {line_error::kTxFull, " CE_TXFULL"},
};

serial::LineState ToLineState(const SerialSettings& s) {
    serial::LineState state;
    state.baudRate = s.baudRate;
    state.byteSize = s.dataBits;
    state.parity = s.parity;
    state.parityCheck = s.parityCheck;
    state.stopBits = s.stopBits;
    state.ctsFlow = s.ctsFlow || s.rts == serial::LineControl::Handshake;
    state.xonXoffOut = s.xonXoffOut;
    state.xonXoffIn = s.xonXoffIn;
    state.xonChar = s.xonChar;
    state.xoffChar = s.xoffChar;
    return state;
}

}  // namespace

std::string DescribeCommErrors(uint32_t flags, size_t maximum) {
    std::string text;
    for (const auto& [flag, name] : kFlagNames) {
        if ((flags & flag) == 0 || text.size() + 1 >= maximum) continue;
        text.append(name, std::min(std::strlen(name), maximum - text.size() - 1));
    }
    return text;
}

SerialPort::SerialPort(DebugChannel& debug) : debug_(debug) {}

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::Fail(int error, std::string text) {
    return Fail(LinkErrorCauseFor(error), error, std::move(text));
}

bool SerialPort::Fail(LinkErrorCause cause, int error, std::string text) {
    Close();
    lastError_ = LinkError{cause == LinkErrorCause::None ? LinkErrorCause::Other : cause, error,
                           std::move(text)};
    return false;
}

bool SerialPort::Open(const std::string& path, const std::string& shownAs, LinkEvents* events) {
    const std::string& name = shownAs.empty() ? path : shownAs;
    Close();
    lastError_ = {};
    // Nothing would ever read the port: refused before the device is touched.
    if (watcher_ == nullptr)
        return Fail(LinkErrorCause::Other, 0,
                    "Could not open " + name + ": nothing watches it for received bytes.");
    writeFailed_ = false;
    writeFailure_ = {};
    name_ = name;
    goneTold_ = false;
    events_ = events;

    ring_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    scratch_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!ring_ || !scratch_) return Fail(ENOMEM, "Could not open " + name + ": out of memory.");
    writeIndex_ = readIndex_ = count_ = 0;
    pending_ = false;
    dropped_ = 0;
    expected_ = 1;
    modemLinesReported_ = false;

    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        return Fail(error, DescribeOpenError(name, error));
    }
    // TIOCEXCL keeps other users out, but not root; the lock also keeps out another copy of
    // this program run as root.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return Fail(EBUSY, DescribeOpenError(name, EBUSY));
    serial::SetExclusive(fd_);
    path_ = path;
    open_ = true;  // the line-setting calls below need the open state

    serial::Purge(fd_, true, true);
    serial::ErrorCounters counters;
    if (serial::GetErrorCounters(fd_, counters)) {
        lastErrors_[0] = counters.frame;
        lastErrors_[1] = counters.overrun;
        lastErrors_[2] = counters.parity;
        lastErrors_[3] = counters.brk;
        lastErrors_[4] = counters.bufferOverrun;
    }
    if (!InitLineSettings()) {
        const int error = errno;
        return Fail(LinkErrorCause::Unsupported, error,
                    name + " is not a serial port, or it refuses the line settings (" +
                        std::strerror(error) + "). Choose another port.");
    }
    if (const std::string problem = latency_.Lower(fd_, path, name, sysRoot_); !problem.empty())
        Report(problem);

    watching_ = watcher_;
    hold_ = {};
    watching_->Watch(
        fd_, [this] { OnReadable(); }, [this] { OnHoldDue(); });
    return true;
}

void SerialPort::Close() {
    const bool wasOpen = std::exchange(open_, false);
    if (watching_ != nullptr) {
        watching_->Unwatch();
        watching_ = nullptr;
    }
    hold_ = {};
    if (fd_ >= 0) {
        // Only a port we hold is touched: a failed open must not disturb the program that
        // holds the device.
        if (wasOpen) {
            serial::SetDtr(fd_, false);
            // Only what came in is thrown away. Discarding what was written would drop the end
            // of a transmission the peer has not taken yet (on a pseudo-terminal that is the
            // peer's unread input, whatever the sender drained). After a write gave up, though,
            // the output is stuck: left queued, close() would wait for it for half a minute.
            serial::Purge(fd_, true, writeFailed_);
            latency_.Restore(fd_);
            serial::ClearExclusive(fd_);
        }
        ::close(fd_);
        fd_ = -1;
    }
    ring_.reset();
    scratch_.reset();
    writeIndex_ = readIndex_ = count_ = 0;
    pending_ = false;
    events_ = nullptr;
    path_.clear();
}

[[gnu::hot]] int SerialPort::Read(uint8_t* buffer, int length) {
    if (!open_) return 0;
    pending_ = false;
    // What the owner expected is out of date once it takes bytes, until it says again: a byte
    // arriving meanwhile must not be held for a message it may complete.
    expected_ = 1;
    const int take = std::min(std::max(length, 0), count_);
    if (take == 0) return 0;
    const int first = std::min(take, kBufferSize - readIndex_);
    std::memcpy(buffer, ring_.get() + readIndex_, first);
    std::memcpy(buffer + first, ring_.get(), take - first);
    readIndex_ = (readIndex_ + take) % kBufferSize;
    count_ -= take;
    return take;
}

[[gnu::hot]] void SerialPort::ExpectBytes(int count) {
    expected_ = std::clamp(count, 1, kMostExpected);
}

int SerialPort::RingCount() const {
    return count_;
}

std::chrono::milliseconds SerialPort::WriteStallLimit(int queued) const {
    const uint32_t rate = settings_.baudRate != 0 ? settings_.baudRate : kOpenBaudRate;
    // Ten bits a byte on the line, twice over for a slow driver.
    const auto needed =
        std::chrono::milliseconds(static_cast<int64_t>(std::max(queued, 0)) * 10 * 1000 * 2 / rate);
    return std::max(kWriteTimeout, needed);
}

[[gnu::hot]] bool SerialPort::Write(const void* data, int length) {
    if (!open_) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t remaining = static_cast<size_t>(std::max(length, 0));
    using Clock = std::chrono::steady_clock;
    // A full queue is no fault while the device drains it: the deadline moves with progress.
    // The clock is read only once the queue is full: a write that goes through at once (every
    // block of a transfer) needs no time.
    std::optional<Clock::time_point> lastProgress;
    bool progressed = false;  // bytes went out since the clock was last read
    int lastQueued = -1;
    bool waited = false;
    while (remaining > 0) {
        const ssize_t n = ::write(fd_, bytes, remaining);
        if (n > 0) {
            bytes += n;
            remaining -= static_cast<size_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            if (waited) {
                char line[kReportLineSize];
                std::snprintf(line, sizeof line, "<CE-%u>\n", static_cast<unsigned>(error));
                Report(line);
            } else {
                Report("Other Write Error \n");
            }
            ReportLineErrors();
            writeFailed_ = true;
            writeFailure_ = {LinkErrorCauseFor(error) == LinkErrorCause::None
                                 ? LinkErrorCause::Other
                                 : LinkErrorCauseFor(error),
                             error,
                             "Could not send to " + name_ + ": " + std::strerror(error) +
                                 ". Check the cable and that the receiver is switched on, "
                                 "then connect again."};
            // A tty write fails so once the device has hung up or been unplugged; the read may
            // not have seen it yet, and "went away" is the cause to give, not "cannot send".
            if (error == EIO || error == ENXIO || error == ENODEV) TellGone();
            return false;
        }
        const auto now = Clock::now();
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
        if (!lastProgress || progressed || (lastQueued >= 0 && queued < lastQueued))
            lastProgress = now;
        progressed = false;
        lastQueued = queued;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *lastProgress + WriteStallLimit(queued) - now);
        if (left.count() <= 0) {
            Report("Write Stalled \n");
            writeFailed_ = true;
            writeFailure_ = {LinkErrorCause::Busy, 0,
                             "Could not send to " + name_ + ": it took no byte for " +
                                 std::to_string(WriteStallLimit(queued).count()) +
                                 " ms (the device holds its flow control, or stopped "
                                 "reading). Check the cable and that the receiver is switched "
                                 "on, then connect again."};
            return false;
        }
        pollfd pfd{fd_, POLLOUT, 0};
        waited = true;
        // Short polls: the queue may shrink without the descriptor becoming writable yet.
        poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    }
    return true;
}

bool SerialPort::DrainTransmit(std::chrono::milliseconds limit) {
    if (!open_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int queued = 0;
        // A device that cannot say what it holds has not shown that it sent it.
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return false;
        if (queued <= 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SerialPort::FlushReceive() {
    if (!open_) return;
    serial::Purge(fd_, true, false);
    pending_ = false;
    readIndex_ = writeIndex_;
    count_ = 0;
}

bool SerialPort::TestBaudRate(uint32_t rate) {
    if (!open_) return false;
    serial::LineState current;
    if (serial::GetLineState(fd_, current) != 0) return false;
    if (rate > kHighestTableRate && !serial::TakesArbitraryRates(fd_)) return false;
    return serial::TryBaudRate(fd_, rate);
}

bool SerialPort::InitLineSettings() {
    if (!open_) return false;
    SerialSettings s;
    s.baudRate = kOpenBaudRate;
    s.dataBits = 8;
    s.parity = serial::Parity::None;
    s.parityCheck = true;
    s.stopBits = serial::StopBits::One;
    s.dtr = serial::LineControl::Enable;
    s.rts = serial::LineControl::Enable;
    s.xonChar = 0x11;
    s.xoffChar = 0x13;
    settings_ = s;
    return ApplyLineSettings();
}

bool SerialPort::ClearHandshake() {
    if (!open_) return false;
    settings_.ctsFlow = false;
    settings_.dtr = serial::LineControl::Enable;
    settings_.rts = serial::LineControl::Enable;
    return true;
}

bool SerialPort::ApplyLineSettings() {
    // Rate 0 would hang up the line rather than set a rate.
    if (!open_ || settings_.baudRate == 0) return false;
    if (const int err = serial::SetLineState(fd_, ToLineState(settings_)); err != 0) {
        errno = err;
        return false;
    }
    lineRate_ = settings_.baudRate;
    ApplyModemLines();
    return true;
}

void SerialPort::ApplyModemLines() {
    int err = 0;
    if (settings_.dtr != serial::LineControl::Handshake) {
        err = serial::SetDtr(fd_, settings_.dtr == serial::LineControl::Enable);
    }
    if (settings_.rts != serial::LineControl::Handshake) {
        const int rtsErr = serial::SetRts(fd_, settings_.rts == serial::LineControl::Enable);
        if (err == 0) err = rtsErr;
    }
    // A pty has no modem lines; that is no reason to refuse the port.
    if (err != 0 && !modemLinesReported_) {
        modemLinesReported_ = true;
        Report("DTR/RTS not set on " + path_ + ": " + std::strerror(err) + "\n");
    }
}

[[gnu::hot]] bool SerialPort::StartHold() {
    if (pending_ || events_ == nullptr) return false;
    const int missing = expected_ - count_;
    if (count_ == 0 || missing <= 0) return false;
    const int64_t rate = std::max<uint32_t>(lineRate_, 1);
    // The missing bytes need ten bits each. The bytes read came a little before now, so the
    // quiet part ends half a byte (five bits) before the missing ones are due from now, less
    // the timer's usual delay; a byte still missing then is read as it comes, for at most two
    // byte times more.
    const int64_t halfBytes = 2 * static_cast<int64_t>(missing) - 1;
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(halfBytes * 5 * 1'000'000'000 / rate);
    hold_.active = true;
    hold_.quiet = true;
    hold_.quietUntil = due - timerLateness_.Usual();
    hold_.giveUpAt = due + std::chrono::nanoseconds(int64_t{20} * 1'000'000'000 / rate);
    // The bytes still on their way are read together when the quiet part ends, not one
    // wake-up each.
    watching_->SetReading(false);
    watching_->WakeAt(hold_.quietUntil);
    return true;
}

[[gnu::hot]] void SerialPort::OnReadable() {
    if (!open_) return;
    if (!ReadAvailable()) return LoseDevice();
    if (!hold_.active) {
        if (StartHold()) return;
    } else if (!HoldDone() && std::chrono::steady_clock::now() < hold_.giveUpAt) {
        return;  // still short of what the owner expects; the time to give up stays set
    }
    EndHold();
}

void SerialPort::OnHoldDue() {
    if (!open_ || !hold_.active) return;
    const auto now = std::chrono::steady_clock::now();
    if (hold_.quiet) {
        timerLateness_.Learn(now - hold_.quietUntil);
        hold_.quiet = false;
        if (!ReadAvailable()) return LoseDevice();
        if (!HoldDone() && now < hold_.giveUpAt) {
            watching_->SetReading(true);
            watching_->WakeAt(hold_.giveUpAt);
            return;
        }
    } else if (!ReadAvailable()) {
        return LoseDevice();
    }
    EndHold();  // what came is announced, however little
}

[[gnu::hot]] void SerialPort::EndHold() {
    if (hold_.active) {
        hold_ = {};
        watching_->CancelWake();
        watching_->SetReading(true);
    }
    NotifyIfWaiting();
}

void SerialPort::LoseDevice() {
    // A hung-up tty stays readable for ever: watching it would spin.
    watching_->Unwatch();
    watching_ = nullptr;
    hold_ = {};
    Report("Serial device lost: " + path_ + "\n");
    NotifyIfWaiting();
    // After the bytes that came before (unless the owner closed the port on reading them): the
    // owner closes the port and says why.
    if (open_) TellGone();
}

[[gnu::hot]] bool SerialPort::HoldDone() const {
    return pending_ || count_ >= expected_;
}

void SerialPort::TellGone() {
    if (events_ != nullptr && !std::exchange(goneTold_, true)) events_->DeviceLost();
}

[[gnu::hot]] bool SerialPort::ReadAvailable() {
    // One read: a tty read takes everything the driver holds, and asking again would cost a
    // call that finds nothing. Should the driver hold more than a read takes, the descriptor
    // stays readable and the watcher calls again.
    for (;;) {
        const ssize_t n = ::read(fd_, scratch_.get(), kBufferSize);
        if (n > 0) {
            StoreReceived(scratch_.get(), static_cast<int>(n));
            return true;
        }
        if (n == 0) return false;  // hung up: the device went away
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        char line[kReportLineSize];
        std::snprintf(line, sizeof line, "<CE-%u>\n", static_cast<unsigned>(errno));
        Report(line);
        ReportLineErrors();
        // A tty read fails only when the device is gone (EIO after a hang-up or unplug);
        // trying again would only spin.
        return false;
    }
}

[[gnu::hot]] void SerialPort::StoreReceived(const uint8_t* bytes, int n) {
    const int take = std::min(n, kBufferSize - count_);
    dropped_ += static_cast<uint64_t>(n - take);
    const int first = std::min(take, kBufferSize - writeIndex_);
    std::memcpy(ring_.get() + writeIndex_, bytes, first);
    std::memcpy(ring_.get(), bytes + first, take - first);
    writeIndex_ = (writeIndex_ + take) % kBufferSize;
    count_ += take;
}

[[gnu::hot]] void SerialPort::NotifyIfWaiting() {
    if (pending_ || events_ == nullptr || count_ == 0) return;
    Notify();
}

[[gnu::hot]] void SerialPort::Notify() {
    pending_ = true;
    events_->BytesArrived(0);
}

void SerialPort::ReportLineErrors() {
    serial::ErrorCounters now;
    if (!serial::GetErrorCounters(fd_, now)) return;
    const uint32_t values[5] = {now.frame, now.overrun, now.parity, now.brk, now.bufferOverrun};
    constexpr uint32_t kFlags[5] = {line_error::kFrame, line_error::kOverrun, line_error::kParity,
                                    line_error::kBreak, line_error::kRxOverflow};
    uint32_t flags = 0;
    for (int i = 0; i < 5; ++i) {
        if (values[i] != lastErrors_[i]) flags |= kFlags[i];
        lastErrors_[i] = values[i];
    }
    if (flags != 0) Report("<CE-" + DescribeCommErrors(flags) + ">\n");
}

void SerialPort::Report(std::string_view text) {
    debug_.Write(text);
}

}  // namespace quillon
