/*
 * Builds timed sending plans and plays them out from timers. PacedPlan gathers sends and waits
 * into steps, each holding bytes and a wait after them, and FlashRepairPlan builds the script's
 * pacing with it. PacedTransmission takes a plan's steps over, sends one step per RunStep call and
 * arms a timer for the next. The run number in the shared State stops a timer callback or a step
 * that outlives Cancel or a newer Start.
 */
#include "app/paced_transmission.h"

#include <utility>

namespace quillon {

using std::chrono::milliseconds;

PacedPlan& PacedPlan::Send(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return *this;
    // A new step starts when the last one already waits or was closed by Break:
    // Send("a").Send("b").Wait(1ms).Send("c") gives {"ab", 1 ms} and {"c", 0}.
    if (steps_.empty() || steps_.back().waitAfter > milliseconds(0) || steps_.back().closed)
        steps_.emplace_back();
    steps_.back().bytes.insert(steps_.back().bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

PacedPlan& PacedPlan::Send(std::string_view text) {
    return Send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

PacedPlan& PacedPlan::Wait(milliseconds wait) {
    if (wait <= milliseconds(0)) return *this;
    if (steps_.empty()) steps_.emplace_back();
    steps_.back().waitAfter += wait;
    return *this;
}

PacedPlan& PacedPlan::Break() {
    if (!steps_.empty()) steps_.back().closed = true;
    return *this;
}

size_t PacedPlan::ByteCount() const {
    size_t count = 0;
    for (const auto& step : steps_) count += step.bytes.size();
    return count;
}

milliseconds PacedPlan::Duration() const {
    milliseconds total(0);
    for (const auto& step : steps_) total += step.waitAfter;
    return total;
}

PacedPlan FlashRepairPlan(std::string_view script) {
    PacedPlan plan;
    size_t i = 0;
    for (; i < 3 && i < script.size(); ++i) plan.Send(script.substr(i, 1)).Wait(milliseconds(1));
    // This adds to the third character's 1 ms, so 1001 ms pass before the fourth.
    plan.Wait(milliseconds(1000));
    for (; i < 1000 && i < script.size(); ++i) {
        plan.Send(script.substr(i, 1)).Wait(milliseconds(1));
    }
    plan.Wait(milliseconds(100));
    // A slow line takes seconds for the rest; the UI thread gets its turn between pieces.
    constexpr size_t kPiece = 256;
    // Each piece is closed with no wait, so RunStep arms a 0 ms timer between pieces; after the
    // last piece nothing is armed, and done runs at once.
    for (; i < script.size(); i += kPiece) plan.Send(script.substr(i, kPiece)).Break();
    return plan;
}

struct PacedTransmission::State {
    State(TimerService& t, SendFunction s) : timers(t), send(std::move(s)) {}

    TimerService& timers;
    SendFunction send;
    std::vector<PacedStep> steps;
    size_t next = 0;
    std::function<void()> done;
    TimerId timer = kNoTimer;
    bool running = false;
    // Bumped by every Start and Cancel, so that a step whose run has ended goes no further.
    uint64_t run = 0;
};

PacedTransmission::PacedTransmission(TimerService& timers, SendFunction send)
    : state_(std::make_shared<State>(timers, std::move(send))) {}

PacedTransmission::~PacedTransmission() {
    Cancel();
}

bool PacedTransmission::Running() const {
    return state_->running;
}

void PacedTransmission::Start(PacedPlan plan, std::function<void()> done) {
    Cancel();
    State& s = *state_;
    s.steps = std::move(plan.steps_);
    s.next = 0;
    s.done = std::move(done);
    s.running = true;
    RunStep(state_, ++s.run);
}

void PacedTransmission::Cancel() {
    State& s = *state_;
    if (!s.running) return;
    s.running = false;
    ++s.run;
    if (s.timer != kNoTimer) s.timers.StopTimer(s.timer);
    s.timer = kNoTimer;
    s.steps.clear();
    s.done = nullptr;
}

// `state` is held by value: the send function or `done` may destroy the transmission.
void PacedTransmission::RunStep(std::shared_ptr<State> state, uint64_t run) {
    State& s = *state;
    s.timer = kNoTimer;
    if (s.next < s.steps.size()) {
        // Moved out so the bytes stay valid if the send function cancels or restarts.
        const PacedStep step = std::move(s.steps[s.next++]);
        if (!step.bytes.empty()) s.send(step.bytes.data(), step.bytes.size());
        // The send function cancelled, restarted or destroyed the transmission (the destructor
        // cancels), so this run stops here.
        if (s.run != run) return;
        if (s.next < s.steps.size() || step.waitAfter > milliseconds(0)) {
            std::weak_ptr<State> weak = state;
            s.timer = s.timers.StartTimer(step.waitAfter, false, [weak, run] {
                // A weak pointer lets State go once the transmission is destroyed; the lock then
                // fails and the timer does nothing.
                if (auto alive = weak.lock(); alive && alive->run == run) RunStep(alive, run);
            });
            return;
        }
    }
    s.running = false;
    s.steps.clear();
    // Done is taken out and running is cleared before the call, so done may Start a new plan
    // without this run touching it.
    const auto done = std::move(s.done);
    s.done = nullptr;
    if (done) done();
}

}  // namespace quillon
