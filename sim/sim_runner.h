#pragma once
// The loop that runs a receiver model on a real byte pipe: one thread, poll() on the pipe and on
// any extra descriptors, the model's timers from a LoopClock, and both directions paced at the
// receiver's line rate (a pseudo-terminal has no rate of its own). A baud change takes effect for
// bytes the receiver sends after its confirmation, and for bytes it receives from then on. What
// the receiver sends may be held on its way as a host-side USB adapter's latency timer does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/timed_wait.h"
#include "sim/delivery_hold.h"
#include "sim/line_pacer.h"
#include "sim/loop_clock.h"
#include "sim/receiver_model.h"

namespace quillon::sim {

class SimRunner {
  public:
    // Bytes the receiver sends beyond this many waiting are dropped (nobody is reading).
    static constexpr size_t kMaxOutputBacklog = 1 << 20;
    // The most line time of the receiver's bytes handed to the host at once.
    static constexpr std::chrono::milliseconds kLongestBatch{10};
    // The most line time of the host's bytes the model is given at once: a whole block packet at
    // 115200, and well below the pause after which the receiver drops a partial packet (the
    // model judges pauses by when bytes come).
    static constexpr std::chrono::milliseconds kLongestInputBatch{25};

    // `readFd` carries the host's bytes, `writeFd` takes the receiver's (the same descriptor
    // for a pseudo-terminal); both non-blocking. With `paced` false bytes move at once.
    SimRunner(ReceiverModel& model, LoopClock& clock, int readFd, int writeFd, bool paced);

    // Calls `onReadable` whenever `fd` can be read (a signalfd, for instance).
    void Watch(int fd, std::function<void()> onReadable);
    // Holds the receiver's bytes, once they are through the line, for `latency` from the first
    // byte held, as the latency timer of an adapter at the host does; 0 (the default): none.
    void SetDeliveryLatency(std::chrono::milliseconds latency) { hold_.SetLatency(latency); }
    // What a real line does when the two ends run at different rates: each byte the receiver
    // sends arrives as a byte that frames nothing (0xFF). Needs a pty (the host's rate is read
    // through it); off by default.
    void SetGarbleOnRateMismatch(bool garble) { garble_ = garble; }
    // Puts bytes on the line as if the receiver had sent them.
    void SendRaw(const uint8_t* bytes, size_t count);
    // Test stream: sends `bytes` as soon as the first byte from the host arrives (then someone
    // is reading, and the line runs at its rate from the first byte on).
    void StreamOnFirstInput(std::vector<uint8_t> bytes) { stream_ = std::move(bytes); }
    // Makes Run() return after the current round.
    void Stop() { stop_ = true; }
    // Runs until Stop(). Empty text, or what failed.
    std::string Run();

    uint64_t BytesIn() const { return bytesIn_; }
    uint64_t BytesOut() const { return bytesOut_; }
    uint64_t BytesDropped() const { return bytesDropped_; }

  private:
    void Pump(LinePacer::Clock::time_point now);
    // The time the model acts at (also for timers it starts); nothing: now.
    void SetModelNow(std::optional<LinePacer::Clock::time_point> time);
    // Gives the model the host's bytes due by `until`.
    void FeedInput(LinePacer::Clock::time_point until);
    // When the loop must wake for the host's bytes: not for each byte the model would only
    // collect, but for the byte after them, and at least every kLongestInputBatch of line time;
    // nothing when none are on their way.
    std::optional<LinePacer::Clock::time_point> InputWake() const;
    // When the loop must wake to pass on what the receiver sent: once the whole burst queued has
    // crossed the line, or after kLongestBatch of it, not for every byte. A byte is handed over
    // no sooner than its time (less the loop timer's usual lateness, which the loop allows for)
    // and up to a batch later, as an adapter's receive buffer does.
    std::optional<LinePacer::Clock::time_point> OutputWake() const;
    // How often the loop looks at the line while the model holds part of a packet and nothing
    // is on its way: a pause counts only as far as the loop saw the line empty (see absentAt_).
    LinePacer::Clock::duration SilenceCheck() const;
    // The line is known to have been silent longer than the model's packet gap: the partial
    // packet goes with the next byte, however late that is read; no need to look any more.
    bool SilenceLongerThanGap() const;
    bool ReadInput();
    bool WriteOutput(LinePacer::Clock::time_point now);

    ReceiverModel& model_;
    LoopClock& clock_;
    int readFd_;
    int writeFd_;
    bool paced_;
    bool garble_ = false;
    LinePacer in_;
    LinePacer out_;
    DeliveryHold hold_;  // after out_: the adapter between the line and the host
    TimerLateness lateness_;  // of the loop's timed waits
    bool stop_ = false;
    bool writeBlocked_ = false;
    std::string failure_;
    struct Watched {
        int fd;
        std::function<void()> onReadable;
    };
    std::vector<Watched> watched_;
    std::vector<uint8_t> stream_;
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
    uint64_t bytesDropped_ = 0;
    // While the model works through bytes or timers that fell due earlier: when they did. What
    // it sends then goes on the line from that moment, as a receiver would have sent it, so the
    // loop's own lateness does not lengthen the line (it never makes a byte early).
    std::optional<LinePacer::Clock::time_point> modelNow_;
    // When a read last found nothing from the host: bytes read later came after it. A loop that
    // did not run for a while (descheduled) cannot tell when in that time they came, so that
    // time is not taken for silence on the line; the loop looks while a packet is incomplete.
    std::optional<LinePacer::Clock::time_point> absentAt_;
};

}  // namespace quillon::sim
