// One function that other threads call until it is cleared: every call runs
// under the slot's lock, so once set() or clear() has returned, the function
// it replaced is not running and never runs again. A function in the slot
// must not set or clear its own slot.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velnor {

class CallbackSlot {
  public:
    void set(std::function<void()> function) {
        std::function<void()> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(function_, std::move(function));
        }
        // Destroyed outside the lock: what it holds may call into the slot.
    }
    void clear() { set(nullptr); }
    // Runs it when there is one; false when the slot is empty.
    bool call() {
        std::lock_guard lock(mutex_);
        if (!function_) return false;
        function_();
        return true;
    }

  private:
    std::mutex mutex_;
    std::function<void()> function_;
};

}  // namespace velnor
