#pragma once
// Test double: a message target that records every message, posted or sent, in order.

#include <mutex>
#include <vector>

#include "platform/message.h"

namespace quillon::testing {

struct RecordedMessage {
    Message message;
    bool sent = false;  // true: Send (synchronous); false: Post
    friend bool operator==(const RecordedMessage&, const RecordedMessage&) = default;
};

class RecordingMessageTarget final : public MessageTarget {
  public:
    void Post(const Message& message) override { Record(message, false); }
    void Send(const Message& message) override { Record(message, true); }

    std::vector<RecordedMessage> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Only the messages with this id, in order.
    std::vector<RecordedMessage> WithId(uint32_t id) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedMessage> out;
        for (const auto& m : messages_)
            if (m.message.id == id) out.push_back(m);
        return out;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

  private:
    void Record(const Message& message, bool sent) {
        std::lock_guard lock(mutex_);
        messages_.push_back({message, sent});
    }
    mutable std::mutex mutex_;
    std::vector<RecordedMessage> messages_;
};

}  // namespace quillon::testing
