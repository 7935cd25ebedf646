// The companion process on POSIX: spawned with the report pipe on a fixed
// descriptor and SIGUSR1 blocked until its handler is in place; SIGUSR1
// raises its window, SIGTERM closes it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/spawn_posix.hpp"
#include "common/unique_fd_posix.hpp"
#include "companion_process.hpp"
#include "panel/companion.hpp"
#include "panel_internal.hpp"
#include "report_pipe_linux.hpp"

extern char** environ;

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr auto TERMINATE_GRACE = 5s;

// A child's pid names it until it is reaped, and may name another process
// after that.
std::optional<int> reap(pid_t pid, bool block) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return 0;  // already reaped elsewhere: nothing more to learn
        return std::nullopt;
    }
}

std::string describe_end(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigdescr_np(signal);  // strsignal is not thread-safe
        return "the panel program ended by signal " + std::to_string(signal) + " (" +
               (name ? name : "unknown") + ")";
    }
    return "the panel program ended with status " + std::to_string(WEXITSTATUS(status));
}

// Reaping and raising under one lock: a raise never reaches a recycled pid.
struct Child {
    std::mutex mutex;
    pid_t pid = -1;
    std::optional<int> status;  // once reaped
};

}  // namespace

std::string read_available(int fd, std::size_t limit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string read;
    char buffer[512];
    while (read.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - read.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        read.append(buffer, static_cast<std::size_t>(got));
    }
    return read;
}

struct CompanionProcess::Impl {
    std::shared_ptr<Child> child = std::make_shared<Child>();
    UniqueFd report;
    UniqueFd exited;  // the child's pidfd: readable once it has ended
    UniqueFd woken{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // Blocks until one of the descriptors is ready or timeout_ms (-1: none)
    // has passed.
    void wait(bool for_report, int timeout_ms) {
        pollfd ready[3] = {{exited.get(), POLLIN, 0}, {woken.get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (for_report) ready[2].fd = report.get();
        // Without a pidfd (a kernel before 5.3) nothing says when it ends:
        // look again every 100 ms then.
        if (exited.get() < 0 && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
        if (::poll(ready, 3, timeout_ms) > 0 && (ready[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(woken.get(), &count, sizeof count);
        }
    }

    bool ended(bool block) {
        std::lock_guard lock(child->mutex);
        if (!child->status) child->status = reap(child->pid, block);
        return child->status.has_value();
    }
};

CompanionProcess::CompanionProcess() : impl_(std::make_unique<Impl>()) {}

CompanionProcess::~CompanionProcess() {
    if (impl_->child->pid > 0) close();
}

Outcome CompanionProcess::start(const std::filesystem::path& program_path) {
    const std::string program = program_path.string();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return Outcome::failed(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    UniqueFd report_read(pipe_fds[0]);
    // Above the standard descriptors and the report slot, so that dup2 onto
    // the slot always makes a fresh, inheritable descriptor.
    UniqueFd report_write(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(pipe_fds[1]);
    if (report_write.get() < 0)
        return Outcome::failed(std::string("cannot create a pipe: ") + std::strerror(errno));

    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), report_write.get(), COMPANION_REPORT_FD);
    spawn.close_from(COMPANION_REPORT_FD + 1);
    spawn.block_in_child(SIGUSR1);  // the panel unblocks it with its handler in place

    std::string path = program;
    std::string report_option = REPORT_FD_OPTION;
    std::string report_fd = std::to_string(COMPANION_REPORT_FD);
    std::string parent_option = PARENT_PID_OPTION;
    std::string parent_pid = std::to_string(::getpid());
    char* argv[] = {path.data(),          report_option.data(), report_fd.data(),
                    parent_option.data(), parent_pid.data(),    nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), spawn.actions(), spawn.attributes(), argv, environ);
    if (spawned != 0)
        return Outcome::failed("cannot start " + program + ": " + std::strerror(spawned));
    impl_->child->pid = pid;
    impl_->report = std::move(report_read);
    // Through syscall(): this glibc's header declares pidfd_open for C only.
    impl_->exited.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return Outcome::done();
}

std::function<bool()> CompanionProcess::raiser() const {
    return [child = impl_->child] {
        std::lock_guard lock(child->mutex);
        return child->pid > 0 && !child->status && ::kill(child->pid, SIGUSR1) == 0;
    };
}

bool CompanionProcess::ended() {
    return impl_->ended(false);
}

void CompanionProcess::wait() {
    impl_->wait(received_.size() < std::strlen(WINDOW_SHOWN_REPORT), -1);
}

void CompanionProcess::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->woken.get(), &one, sizeof one);
}

void CompanionProcess::close() {
    if (ended()) return;
    ::kill(impl_->child->pid, SIGTERM);  // not reaped: still this companion
    const auto deadline = std::chrono::steady_clock::now() + TERMINATE_GRACE;
    for (;;) {
        if (ended()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        impl_->wait(false, static_cast<int>(left.count()));
    }
    ::kill(impl_->child->pid, SIGKILL);
    impl_->ended(true);
}

std::string CompanionProcess::read_report(std::size_t limit) {
    return read_available(impl_->report.get(), limit);
}

CompanionProcess::End CompanionProcess::end() const {
    const int status = impl_->child->status.value_or(0);
    if (WIFEXITED(status))
        return {static_cast<unsigned long>(WEXITSTATUS(status)), describe_end(status)};
    return {std::nullopt, describe_end(status)};
}

}  // namespace velnor
