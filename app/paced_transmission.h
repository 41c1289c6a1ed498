#pragma once
// Sends bytes with pauses between them without blocking the UI thread: each pause is a timer,
// so the event loop keeps running (and windows keep repainting) while the bytes trickle out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace quillon {

// Bytes to send at once, then how long to wait before the next step.
struct PacedStep {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds waitAfter{0};
    bool closed = false;  // later bytes start a step of their own, even without a wait
    bool operator==(const PacedStep&) const = default;
};

// What to send and when. Bytes with no wait between them are kept in one step, so every step
// but the last waits a positive time after its bytes.
class PacedPlan {
  public:
    // Bytes that follow the wait before them; joined to the last step when that has no wait.
    PacedPlan& Send(std::span<const uint8_t> bytes);
    PacedPlan& Send(std::string_view text);
    // Adds to the wait after what was sent so far (a wait at the start delays the first bytes).
    PacedPlan& Wait(std::chrono::milliseconds wait);
    // Ends the step without a wait: the next bytes go out from the event loop, at once, so a
    // long run of bytes does not hold the UI thread in one piece.
    PacedPlan& Break();

    const std::vector<PacedStep>& Steps() const { return steps_; }
    size_t ByteCount() const;
    // From the start of the first step to the end of the last step's wait.
    std::chrono::milliseconds Duration() const;

  private:
    friend class PacedTransmission;  // takes the steps over without a copy
    std::vector<PacedStep> steps_;
};

// The flash-repair script's pacing as the receiver expects it: 1 ms after each of the first
// three characters, then 1 s more; 1 ms after each character up to index 999, then 100 ms more;
// the remainder at once, in pieces that let the event loop run between them. The waits stay even
// when the script ends early.
PacedPlan FlashRepairPlan(std::string_view script);

// Runs one PacedPlan at a time on the timer service's thread.
class PacedTransmission {
  public:
    using SendFunction = std::function<void(const uint8_t* data, size_t size)>;

    PacedTransmission(TimerService& timers, SendFunction send);
    // Cancels a running transmission.
    ~PacedTransmission();
    PacedTransmission(const PacedTransmission&) = delete;
    PacedTransmission& operator=(const PacedTransmission&) = delete;

    // Sends the first step at once and the rest from timers; `done` runs after the last step's
    // wait. With nothing to wait for, the whole plan and `done` run before Start returns.
    // Starting while running cancels the current plan first (its `done` is not called).
    void Start(PacedPlan plan, std::function<void()> done);
    bool Running() const;
    // Stops sending; `done` is not called. Safe from the send function, from `done` and from
    // any timer callback; the send function may also destroy this object.
    void Cancel();

  private:
    struct State;
    static void RunStep(std::shared_ptr<State> state, uint64_t run);

    std::shared_ptr<State> state_;
};

}  // namespace quillon
