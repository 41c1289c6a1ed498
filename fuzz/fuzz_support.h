#pragma once
// What every fuzz target shares: a check that stops the run with a message libFuzzer records, and
// a reader that takes the input front to back (so a seed file reads the way it is written).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// A property that must hold; a failure aborts, which libFuzzer reports as a crash with the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace quillon::fuzz {

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Remaining() const { return size_ - pos_; }

    // The next byte; 0 once the input is used up.
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t Le16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t Le32() {
        const uint32_t low = Le16();
        return low | (static_cast<uint32_t>(Le16()) << 16);
    }
    // Up to `count` bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t n = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // Everything that is left.
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Piece lengths for feeding one text in parts, taken from the input itself: each length byte gives
// a piece of 0..255 bytes (empty pieces included); the lengths repeat until the text is used up,
// and a round of lengths that moves nothing ends in one piece of the rest. No lengths: one piece
// (none for an empty text: a call with nothing in it is not what a whole text is).
class Splitter {
  public:
    explicit Splitter(std::vector<uint8_t> lengths) : lengths_(std::move(lengths)) {}

    // Calls fn(offset, count) for each piece, in order.
    template <typename Fn>
    void ForEachPiece(size_t total, Fn&& fn) const {
        if (lengths_.empty()) {
            if (total != 0) fn(size_t{0}, total);
            return;
        }
        size_t pos = 0;
        size_t roundStart = 0;
        for (size_t i = 0; pos < total; ++i) {
            const size_t k = i % lengths_.size();
            if (k == 0 && i != 0) {
                if (pos == roundStart) break;
                roundStart = pos;
            }
            size_t n = lengths_[k];
            if (n > total - pos) n = total - pos;
            fn(pos, n);
            pos += n;
        }
        if (pos < total) fn(pos, total - pos);
    }

  private:
    std::vector<uint8_t> lengths_;
};

}  // namespace quillon::fuzz
