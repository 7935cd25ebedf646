// A click or key press of the user's in the panel window, good for one thing
// the page then asks for (a browser opening, a dialog) within
// USER_ACTIVATION_LIFETIME, as a browser's transient user activation is. A
// page's scripts cannot make one, so a script looping on a request gets at
// most one answer per user action.
#pragma once

#include <chrono>
#include <optional>

namespace velnor {

// As long as a browser's own transient user activation lasts.
inline constexpr std::chrono::seconds USER_ACTIVATION_LIFETIME{5};

class UserActivation {
  public:
    using Clock = std::chrono::steady_clock;

    void note() { at_ = Clock::now(); }
    // Whether a fresh one was there; it is used up either way.
    bool take() {
        const bool fresh = at_ && Clock::now() - *at_ < USER_ACTIVATION_LIFETIME;
        at_.reset();
        return fresh;
    }

  private:
    std::optional<Clock::time_point> at_;
};

}  // namespace velnor
