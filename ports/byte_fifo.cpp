/*
 * Implements a fixed-size ring buffer: head_ marks the front byte and count_ how many bytes follow
 * it, wrapping modulo capacity_. Each method holds the mutex for its whole run, so one thread may
 * push while another pops.
 */
#include "ports/byte_fifo.h"

#include <algorithm>
#include <cstring>

namespace quillon {

ByteFifo::ByteFifo(int capacity)
    : capacity_(std::max(capacity, 1)), bytes_(new uint8_t[static_cast<size_t>(capacity_)]) {}

int ByteFifo::Push(const uint8_t* data, int n) {
    std::lock_guard lock(lock_);
    // A negative n pushes nothing, and an n beyond the free room is cut down to that room.
    const int take = std::clamp(n, 0, capacity_ - count_);
    if (take == 0) return 0;
    const int tail = (head_ + count_) % capacity_;
    const int first = std::min(take, capacity_ - tail);
    std::memcpy(bytes_.get() + tail, data, static_cast<size_t>(first));
    // This copy writes the part that wraps to index 0, and it is empty when nothing wraps. With
    // capacity 8, head 6 and count 1, pushing 3 bytes gives tail 7 and first 1, then 2 bytes at
    // index 0.
    std::memcpy(bytes_.get(), data + first, static_cast<size_t>(take - first));
    count_ += take;
    return take;
}

int ByteFifo::PopInto(uint8_t* buffer, int n) {
    std::lock_guard lock(lock_);
    const int take = std::clamp(n, 0, count_);
    if (take == 0) return 0;
    const int first = std::min(take, capacity_ - head_);
    std::memcpy(buffer, bytes_.get() + head_, static_cast<size_t>(first));
    std::memcpy(buffer + first, bytes_.get(), static_cast<size_t>(take - first));
    head_ = (head_ + take) % capacity_;
    count_ -= take;
    return take;
}

int ByteFifo::PopByte() {
    std::lock_guard lock(lock_);
    if (count_ == 0) return -1;
    const int byte = bytes_[static_cast<size_t>(head_)];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return byte;
}

void ByteFifo::Clear() {
    std::lock_guard lock(lock_);
    // Only the indexes are reset: the old bytes stay in memory but can no longer be reached.
    head_ = 0;
    count_ = 0;
}

int ByteFifo::Count() const {
    std::lock_guard lock(lock_);
    return count_;
}

int ByteFifo::Room() const {
    std::lock_guard lock(lock_);
    return capacity_ - count_;
}

}  // namespace quillon
