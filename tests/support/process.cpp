/*
 * Starts a program with posix_spawn and collects its output through one pipe, which a reader
 * thread drains into a byte buffer and a list of lines. The mutex guards the buffer, the lines and
 * the closed flag, and the condition variable wakes callers that wait for a change in them. End of
 * file on the pipe ends the reader and lets waits for output give up early. The pid and the exit
 * status lie outside the mutex, so signalling and reaping belong to one thread.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "common/spawn_posix.hpp"

extern char** environ;

namespace velnor::testing {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(Options options) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of other programs the test starts; a stray copy of the
    // write end there would hold back end of file. The copies dup2 makes in the child do not carry
    // the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::set<std::string> removed(options.unset_env.begin(), options.unset_env.end());
    // Overridden names are dropped from the inherited set too, so each appears once: an inherited
    // PATH gives way to the one in options.env.
    for (const auto& [name, value] : options.env) removed.insert(name);
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string item(*entry);
        const auto name = item.substr(0, item.find('='));
        if (!removed.count(name)) env_strings.push_back(item);
    }
    for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must not grow or change from here until the
    // spawn.
    for (auto& item : env_strings) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child starts with default signal handling and an empty mask.
    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), pipe_fds[1], STDOUT_FILENO);
    if (options.capture_stderr)
        posix_spawn_file_actions_adddup2(spawn.actions(), pipe_fds[1], STDERR_FILENO);
    const int result =
        posix_spawn(&pid_, argv[0], spawn.actions(), spawn.attributes(), argv.data(), envp.data());
    // While the parent held its own write end, the reader would never see end of file.
    close(pipe_fds[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (result != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(result));
    }
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    // Destroying a thread that is still joinable would end the process, and the reader uses
    // members of this object until it returns.
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
    char buffer[4096];
    // Holds the bytes after the last newline between reads: "ab\ncd" followed by "e\n" gives the
    // lines "ab" and "cde".
    std::string partial;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(got));
        partial.append(buffer, static_cast<size_t>(got));
        size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, newline));
            partial.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline becomes visible only now, once nothing can follow it.
    if (!partial.empty()) lines_.push_back(partial);
    output_closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle,
                                                       std::chrono::milliseconds timeout,
                                                       size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The lines are searched before the closed flag is looked at, so a match in the final output
    // still counts.
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(needle) != std::string::npos) {
                found = lines_[i];
                return true;
            }
        }
        return output_closed_;
    });
    return found;
}

size_t ChildProcess::count_lines(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& line : lines_) count += line.find(needle) != std::string::npos;
    return count;
}

bool ChildProcess::wait_for_count(const std::string& needle, size_t count,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
        size_t seen = 0;
        for (const auto& line : lines_) seen += line.find(needle) != std::string::npos;
        return seen >= count;
    };
    changed_.wait_for(lock, timeout, [&] { return enough() || output_closed_; });
    return enough();
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void ChildProcess::send_signal(int signal) {
    // Once the child is reaped its pid may belong to another process.
    if (!exit_status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by SIGKILL, signal 9, gives 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What the child wrote just before it ended may still sit in the
            // pipe: a caller reading lines() next must see it.
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 5s),
                                [&] { return output_closed_; });
            return exit_status_;
        }
        // Checked after waitpid, so a zero timeout still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velnor::testing
