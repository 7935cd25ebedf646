// What the companion's link shares on every platform: the handlers watch()
// was given, called from the link's thread until unwatch().
#pragma once

#include <functional>
#include <mutex>

namespace velnor {

class LinkHandlers {
  public:
    void set(std::function<void()> on_quit, std::function<void()> on_raise) {
        std::lock_guard lock(mutex_);
        on_quit_ = std::move(on_quit);
        on_raise_ = std::move(on_raise);
    }
    void clear() { set(nullptr, nullptr); }
    void quit() { call(on_quit_); }
    void raise() { call(on_raise_); }

  private:
    // Under the lock, so that none runs once clear() has returned.
    void call(const std::function<void()>& handler) {
        std::lock_guard lock(mutex_);
        if (handler) handler();
    }

    std::mutex mutex_;
    std::function<void()> on_quit_, on_raise_;
};

}  // namespace velnor
