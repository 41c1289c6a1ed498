#pragma once
// ByteFifo: a bounded byte queue shared by two threads; every operation takes its lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quillon {

class ByteFifo {
  public:
    explicit ByteFifo(int capacity);

    // Appends min(n, free room) bytes and returns how many; the rest is not queued.
    int Push(const uint8_t* data, int n);
    // Moves up to n bytes from the front into buffer; returns how many.
    int PopInto(uint8_t* buffer, int n);
    // Removes and returns the front byte (0..255), or -1 when empty.
    int PopByte();
    void Clear();
    int Count() const;
    // capacity - count.
    int Room() const;
    int Capacity() const { return capacity_; }

  private:
    const int capacity_;
    mutable std::mutex lock_;
    std::unique_ptr<uint8_t[]> bytes_;
    int head_ = 0;  // front byte
    int count_ = 0;
};

}  // namespace quillon
