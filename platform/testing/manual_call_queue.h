#pragma once
// Test double: a call queue that runs nothing until the test says so.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/call_queue.h"

namespace quillon::testing {

class ManualCallQueue final : public CallQueue {
  public:
    void Post(const void* owner, std::function<void()> call) override {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(owner, std::move(call));
    }
    void Forget(const void* owner) override {
        std::lock_guard lock(mutex_);
        std::erase_if(calls_, [owner](const auto& c) { return c.first == owner; });
    }
    // Runs what waits, and what those calls post, until nothing waits. The number run.
    size_t RunAll() {
        size_t ran = 0;
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty()) return ran;
                call = std::move(calls_.front().second);
                calls_.pop_front();
            }
            call();
            ++ran;
        }
    }
    size_t Waiting() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<const void*, std::function<void()>>> calls_;
};

}  // namespace quillon::testing
