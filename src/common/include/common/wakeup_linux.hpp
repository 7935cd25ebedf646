// How an owner wakes the thread it owns out of a blocking wait on a
// descriptor: the thread waits for its descriptor and this at once, and
// wake() ends that wait, then and every time after. An eventfd.
#pragma once

#include <chrono>

#include "common/unique_fd_posix.hpp"

namespace velnor {

class Wakeup {
  public:
    Wakeup();  // throws std::system_error when no eventfd can be made
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // From any thread, any number of times.
    void wake() noexcept;
    // Blocks until fd can be read (true: read it) or until woken (false:
    // end). A failing wait counts as woken: the thread ends, it never spins.
    bool wait_readable(int fd) const noexcept;
    // Blocks for at most pause; true when woken meanwhile.
    bool woken_within(std::chrono::milliseconds pause) const noexcept;

  private:
    UniqueFd event_;
};

}  // namespace velnor
