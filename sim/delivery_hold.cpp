/*
 * Holds arriving bytes in a queue of batches that each go on all at once when their release time
 * comes. Queue adds bytes to the last batch or opens a new one. Due shows the unsent rest of the
 * front batch once it is due. Consume moves on through the batches and drops each emptied one.
 * pending_ counts every held byte.
 */
#include "sim/delivery_hold.h"

#include <algorithm>

namespace quillon::sim {

void DeliveryHold::Queue(const uint8_t* bytes, size_t count, TimePoint at) {
    if (count == 0) return;
    // A byte that comes before the wait runs out joins it; the timer is not restarted.
    if (batches_.empty() || at >= batches_.back().release)
        batches_.push_back(Batch{at + latency_, {}, 0});
    std::vector<uint8_t>& held = batches_.back().bytes;
    held.insert(held.end(), bytes, bytes + count);
    pending_ += count;
}

std::span<const uint8_t> DeliveryHold::Due(TimePoint now) const {
    if (batches_.empty() || now < batches_.front().release) return {};
    const Batch& b = batches_.front();
    return {b.bytes.data() + b.sent, b.bytes.size() - b.sent};
}

void DeliveryHold::Consume(size_t count) {
    while (count > 0 && !batches_.empty()) {
        Batch& b = batches_.front();
        const size_t n = std::min(count, b.bytes.size() - b.sent);
        b.sent += n;
        count -= n;
        pending_ -= n;
        if (b.sent == b.bytes.size()) batches_.pop_front();
    }
}

std::optional<DeliveryHold::TimePoint> DeliveryHold::NextDeadline() const {
    if (batches_.empty()) return std::nullopt;
    return batches_.front().release;
}

}  // namespace quillon::sim
