// One function that other threads call until it is cleared: every call runs
// under the slot's lock, so once set() or clear() has returned, the function
// it replaced is not running (unless on this very thread: a function may
// clear or replace its own slot) and never runs again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velnor {

template <typename Result>
class BasicCallbackSlot {
  public:
    using Function = std::function<Result()>;

    void set(Function function) {
        auto replacement = function ? std::make_shared<Function>(std::move(function)) : nullptr;
        std::shared_ptr<Function> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(function_, std::move(replacement));
        }
        // Destroyed outside the lock: what it holds may call into the slot.
    }
    void clear() { set(nullptr); }

    // Runs it when there is one. A function without a result: false when
    // the slot is empty. Otherwise its result, none when the slot is empty.
    auto call() {
        // Held here as well, so that a function clearing its own slot
        // finishes its run; it goes after the lock.
        std::shared_ptr<Function> running;
        std::lock_guard lock(mutex_);
        running = function_;
        if constexpr (std::is_void_v<Result>) {
            if (!running) return false;
            (*running)();
            return true;
        } else {
            if (!running) return std::optional<Result>();
            return std::optional<Result>((*running)());
        }
    }

  private:
    std::recursive_mutex mutex_;  // a function may clear its own slot
    std::shared_ptr<Function> function_;
};

using CallbackSlot = BasicCallbackSlot<void>;

}  // namespace velnor
