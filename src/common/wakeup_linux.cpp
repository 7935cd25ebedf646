#include "common/wakeup_linux.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velnor {
namespace {

// poll() on the descriptors until one of them is ready; -1: poll failed.
int poll_ready(pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

}  // namespace

Wakeup::Wakeup() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Wakeup::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(event_.get(), &one, sizeof one);
}

bool Wakeup::wait_readable(int fd) const noexcept {
    pollfd fds[] = {{event_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll_ready(fds, 2, -1) < 0) return false;
    // Never read: once woken, every later wait ends at once too.
    if (fds[0].revents != 0) return false;
    return fds[1].revents != 0;
}

bool Wakeup::woken_within(std::chrono::milliseconds pause) const noexcept {
    pollfd fds[] = {{event_.get(), POLLIN, 0}};
    const int ready = poll_ready(fds, 1, static_cast<int>(pause.count()));
    return ready != 0;  // a failed poll counts as woken too
}

}  // namespace velnor
