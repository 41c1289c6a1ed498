#pragma once
// One direction of a serial line: bytes wait until a UART would have carried them. At a rate r
// every byte takes 10 bits (start, 8 data, stop), so byte i of a burst that starts at t0 is there
// at t0 + (i + 1) * 10 / r. Deadlines are absolute: late wake-ups do not add up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quillon::sim {

class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr uint64_t kBitsPerByte = 10;

    // Rate 0: no pacing, bytes are due as soon as they are queued.
    explicit LinePacer(uint32_t baud = 0) : baud_(baud) {}

    // Applies to bytes queued from now on; bytes already queued keep the rate they were sent at.
    void SetBaud(uint32_t baud) { baud_ = baud; }
    uint32_t Baud() const { return baud_; }

    // Bytes put on the line at `now`; they follow whatever is still on it. `absentAt`: the
    // latest moment they were known not to be there yet (a reader that woke late learns of them
    // late); the line's silence before them is counted up to then only. Nothing: `now`.
    void Queue(const uint8_t* bytes, size_t count, TimePoint now,
               std::optional<TimePoint> absentAt = std::nullopt);
    // How long the line is known to have been silent before the next byte: zero inside a
    // burst; nothing before the first byte ever and when the line is empty.
    std::optional<Clock::duration> SilenceBeforeNext() const;
    // The bytes at the front whose time has come (possibly fewer than all that are due: call
    // again after Consume()).
    std::span<const uint8_t> Due(TimePoint now) const;
    // The first `count` bytes have been delivered.
    void Consume(size_t count);
    // When the next byte is due; nothing when the line is empty.
    std::optional<TimePoint> NextDeadline() const;
    // When the byte `ahead` places behind the next one is due (0: NextDeadline()); the last
    // byte's time when fewer are pending; nothing when the line is empty.
    std::optional<TimePoint> DeadlineAhead(size_t ahead) const;
    size_t Pending() const { return pending_; }
    // When the last byte queued is (or was) through; nothing before the first.
    std::optional<TimePoint> LineFree() const { return lineFree_; }
    // Copies up to `max` of the pending bytes, from the front, into `out`; how many it copied.
    size_t Peek(uint8_t* out, size_t max) const;
    // Time the line needs for `count` bytes at `baud`.
    static Clock::duration LineTime(uint64_t count, uint32_t baud);

  private:
    struct Segment {
        uint32_t baud;
        TimePoint anchor;  // byte i is due at anchor + LineTime(i + 1, baud)
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        std::optional<Clock::duration> silence;  // before its first byte
    };
    static TimePoint Deadline(const Segment& s, size_t index);

    uint32_t baud_;
    std::deque<Segment> segments_;
    size_t pending_ = 0;
    std::optional<TimePoint> lineFree_;  // when the last queued byte is through
};

}  // namespace quillon::sim
