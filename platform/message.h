#pragma once
// Window-message stand-in: what the transports, the dispatcher and the procedures use to
// talk to the windows (or to whatever front-end plays their part).

#include <cstdint>

namespace quillon {

struct Message {
    // sendsBeforeRead of a message that was not read from a link.
    static constexpr uint64_t kNotRead = UINT64_MAX;

    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    // For a receiver's packet: how many sends the link had made when its bytes were read. A
    // packet read before a command went out cannot be the reply to it.
    uint64_t sendsBeforeRead = kNotRead;

    friend bool operator==(const Message&, const Message&) = default;
};

// A receiver of messages: a main frame, a view, or a test double.
class MessageTarget {
  public:
    virtual ~MessageTarget() = default;

    // Queues the message for the target's thread and returns at once. Thread-safe: the
    // transport threads call it.
    virtual void Post(const Message& message) = 0;

    // Runs the target's handler before returning. Only from the thread that owns the target.
    virtual void Send(const Message& message) = 0;
};

}  // namespace quillon
