#pragma once
// Runs one schedule: the real engine, command set, link and framer against the receiver model,
// joined by a line that carries bytes at the line rate and misbehaves as the schedule says, all
// on one manual clock in one thread. Then checks what must hold whatever the timing:
//   - every procedure started ends, exactly once, within a bound computed from the time-outs;
//   - a program or verify that ends done (with or without warnings) leaves the receiver's flash
//     equal to the image at the moment it ends; an erase that ends done leaves its area erased;
//   - no block is written outside the area of its image;
//   - after the last end, nothing goes out that erases, programs or compares flash.

#include <cstdint>
#include <string>
#include <vector>

#include "schedules/schedule.h"

namespace quillon::schedules {

struct Verdict {
    std::vector<std::string> violations;  // empty: every property held
    std::vector<std::string> ends;        // each end, "Program: Done", in order
    std::vector<std::string> log;         // with `keepLog`: what happened, one line each
    uint64_t simulatedMs = 0;

    bool Holds() const { return violations.empty(); }
};

// The reply and erase time-outs the runs use (seconds): short, so that a receiver slower than
// its time-out costs little simulated time.
inline constexpr int32_t kRunReplyLimitSeconds = 10;

Verdict Run(const Schedule& schedule, bool keepLog = false);

// Drops events (and shortens the image) while the schedule still fails; the result fails too.
Schedule Shrink(const Schedule& failing);

}  // namespace quillon::schedules
