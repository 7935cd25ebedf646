// The default browser on a POSIX desktop: xdg-open.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/display_platform.hpp"
#include "common/spawn_posix.hpp"
#include "common/unique_fd_posix.hpp"
#include "panel_internal.hpp"

extern char** environ;

namespace velnor {
namespace {

constexpr auto XDG_OPEN_WAIT = std::chrono::seconds(5);

// xdg-open runs that had not ended within XDG_OPEN_WAIT (a desktop that
// keeps it until the browser ends): reaped at a later opening, so no thread
// waits for them; one per opening the user asked for at most.
class StrayOpeners {
  public:
    void add(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
    }
    void reap_ended() {
        std::lock_guard lock(mutex_);
        std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    }

  private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

StrayOpeners& stray_openers() {
    static StrayOpeners openers;
    return openers;
}

// Blocks until the child ends or the wait is over; its exit status, none
// when it still runs. Reaps it when it ended.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds wait) {
    // Through syscall(): this glibc's header declares pidfd_open for C only.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exited.get() >= 0) {
        const auto end = std::chrono::steady_clock::now() + wait;
        pollfd ready{exited.get(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Ended, still running or no way to tell: the reap below says which.
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) >= 0 ||
                errno != EINTR)
                break;
        }
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, exited.get() >= 0 ? WNOHANG : 0);
        if (done < 0 && errno == EINTR) continue;
        if (done == pid) return status;
        if (done < 0) return 0;  // reaped elsewhere: nothing more to learn
        return std::nullopt;
    }
}

}  // namespace

Outcome open_in_browser(const std::string& url) {
    if (!display_named_in_process()) {
        // Without a desktop, xdg-open would fall back to a text browser on
        // our own terminal.
        return Outcome::failed("no desktop display");
    }
    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The browser gets none of this program's connections.
    spawn.close_from(STDERR_FILENO + 1);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "xdg-open", spawn.actions(), spawn.attributes(), argv, environ);
    if (spawned != 0)
        return Outcome::failed(std::string("cannot run xdg-open: ") + std::strerror(spawned));

    stray_openers().reap_ended();
    // xdg-open normally hands the address to the browser and ends at once;
    // some desktops keep it until the browser ends, which counts as opened.
    const std::optional<int> status = wait_for_exit(pid, XDG_OPEN_WAIT);
    if (!status) {
        stray_openers().add(pid);
        return Outcome::done();
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return Outcome::done();
    return Outcome::failed("xdg-open found no browser");
}

}  // namespace velnor
