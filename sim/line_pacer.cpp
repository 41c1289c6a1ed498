/*
 * Paces one direction of a serial line. Queue() appends bytes to a deque of segments. Each segment
 * keeps the rate it was queued at and an anchor, so every byte's deadline is computed from the
 * anchor and not from the byte before it. The reader asks Due() for what has arrived, hands it on
 * and calls Consume(); NextDeadline() and DeadlineAhead() tell it when to wake. lineFree_ carries
 * over between bursts, so new bytes queue behind those still on the line, and pending_ counts
 * bytes queued but not yet consumed.
 */
#include "sim/line_pacer.h"

#include <algorithm>

namespace quillon::sim {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
}

// Example: one byte at 9600 takes 10 * 1e9 / 9600 = 1041666.7 ns, rounded up to 1041667. Rate 0
// takes no time, which is how an unpaced line delivers at once.
LinePacer::Clock::duration LinePacer::LineTime(uint64_t count, uint32_t baud) {
    if (baud == 0) return Clock::duration::zero();
    // Rounded up, so a byte is never early.
    const uint64_t ns = (count * kBitsPerByte * kNanosPerSecond + baud - 1) / baud;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

LinePacer::TimePoint LinePacer::Deadline(const Segment& s, size_t index) {
    return s.anchor + LineTime(index + 1, s.baud);
}

void LinePacer::Queue(const uint8_t* bytes, size_t count, TimePoint now,
                      std::optional<TimePoint> absentAt) {
    if (count == 0) return;
    const bool lineBusy = lineFree_ && *lineFree_ > now;
    // A rate change, or a line that has fallen idle, starts a new segment instead. Its anchor is
    // where the previous byte ends while the line is still busy, else `now`.
    if (lineBusy && !segments_.empty() && segments_.back().baud == baud_) {
        // Continues the burst on the line: same anchor, so no rounding builds up.
        Segment& s = segments_.back();
        s.bytes.insert(s.bytes.end(), bytes, bytes + count);
    } else {
        // Stays empty only before the first byte ever queued, since every Queue() with bytes sets
        // lineFree_.
        std::optional<Clock::duration> silence;
        if (lineBusy) {
            silence = Clock::duration::zero();
        } else if (lineFree_) {
            // The bytes may have been there since just after `absentAt`: only that much of the
            // time since the line fell free is known to be silence.
            silence = std::max(Clock::duration::zero(),
                               std::min(now, absentAt.value_or(now)) - *lineFree_);
        }
        segments_.push_back(
            Segment{baud_, lineBusy ? *lineFree_ : now, {bytes, bytes + count}, 0, silence});
    }
    const Segment& last = segments_.back();
    // Always taken from the last segment, which is the one just extended or pushed.
    lineFree_ = Deadline(last, last.bytes.size() - 1);
    pending_ += count;
}

// Only the front segment is looked at. Example at 9600 with 3.5 ms elapsed: the estimate is 3.36,
// so 3. Byte 2 is due at 3.125 ms and byte 3 at 4.17 ms, so the exact loops keep 3.
std::span<const uint8_t> LinePacer::Due(TimePoint now) const {
    if (segments_.empty()) return {};
    const Segment& s = segments_.front();
    size_t due = s.bytes.size();
    if (s.baud != 0) {
        if (now < Deadline(s, s.sent)) return {};
        // Bytes whose deadline has passed: the largest k with LineTime(k) <= now - anchor.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.anchor).count();
        // An estimate first (in floating point, no overflow), then exact on the deadlines.
        const double estimate = static_cast<double>(elapsed) * s.baud /
                                static_cast<double>(kBitsPerByte * kNanosPerSecond);
        due = static_cast<size_t>(
            std::clamp(estimate, static_cast<double>(s.sent), static_cast<double>(s.bytes.size())));
        while (due < s.bytes.size() && Deadline(s, due) <= now) ++due;
        while (due > s.sent && Deadline(s, due - 1) > now) --due;
    }
    return {s.bytes.data() + s.sent, due - s.sent};
}

// Counts beyond what is pending are ignored. Finished segments are popped so the next one becomes
// the front.
void LinePacer::Consume(size_t count) {
    while (count > 0 && !segments_.empty()) {
        Segment& s = segments_.front();
        const size_t n = std::min(count, s.bytes.size() - s.sent);
        s.sent += n;
        count -= n;
        pending_ -= n;
        if (s.sent == s.bytes.size()) segments_.pop_front();
    }
}

std::optional<LinePacer::TimePoint> LinePacer::NextDeadline() const {
    if (segments_.empty()) return std::nullopt;
    const Segment& s = segments_.front();
    return Deadline(s, s.sent);
}

std::optional<LinePacer::Clock::duration> LinePacer::SilenceBeforeNext() const {
    if (segments_.empty()) return std::nullopt;
    const Segment& s = segments_.front();
    if (s.sent != 0) return Clock::duration::zero();
    return s.silence;
}

size_t LinePacer::Peek(uint8_t* out, size_t max) const {
    size_t copied = 0;
    for (const Segment& s : segments_) {
        for (size_t i = s.sent; i < s.bytes.size() && copied < max; ++i) out[copied++] = s.bytes[i];
        if (copied == max) break;
    }
    return copied;
}

// Walks the segments because each keeps its own anchor and rate.
std::optional<LinePacer::TimePoint> LinePacer::DeadlineAhead(size_t ahead) const {
    if (segments_.empty()) return std::nullopt;
    for (const Segment& s : segments_) {
        const size_t left = s.bytes.size() - s.sent;
        if (ahead < left) return Deadline(s, s.sent + ahead);
        ahead -= left;
    }
    const Segment& last = segments_.back();
    return Deadline(last, last.bytes.size() - 1);
}

}  // namespace quillon::sim
