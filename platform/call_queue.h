#pragma once
// Runs calls on the UI thread, in the order they were posted: how a transport's own thread hands
// over to the UI thread, and how the UI thread runs something after the event at hand.

#include <functional>

namespace quillon {

class CallQueue {
  public:
    virtual ~CallQueue() = default;

    // Thread-safe; returns at once. `owner` names the poster for Forget.
    virtual void Post(const void* owner, std::function<void()> call) = 0;
    // Drops every call of `owner` that has not run yet (an owner that goes away). UI thread.
    virtual void Forget(const void* owner) = 0;
};

}  // namespace quillon
