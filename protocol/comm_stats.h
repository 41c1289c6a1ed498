#pragma once
// Communication statistics shown by the programming view. UI thread only.

#include <cstdint>

namespace quillon {

struct CommStats {
    static constexpr uint32_t kMinimumAfterReset = 9999;

    uint32_t responseTime = 0;     // ms from the last send to the last accepted packet
    uint32_t maxResponseTime = 0;  // since the last reset
    uint32_t minResponseTime = kMinimumAfterReset;
    uint32_t lastSendTick = 0;    // tick of the last send
    uint32_t messagesResent = 0;  // retry count of the block now being sent
    uint32_t unknownBytes = 0;    // bytes the framer could not place
    uint32_t messagesSent = 0;
    uint32_t messagesReceived = 0;
    uint32_t errors = 0;  // accepted packets with a nonzero error word

    void Reset() { *this = CommStats{}; }

    // An accepted packet arrived at `now`: update the response times.
    void RecordResponse(uint32_t now) {
        ++messagesReceived;
        const uint32_t t = now - lastSendTick;
        responseTime = t;
        if (t > maxResponseTime) maxResponseTime = t;
        if (t < minResponseTime) minResponseTime = t;
    }
};

}  // namespace quillon
