// The main program's side of the panel window: the window runs in a companion
// process, so this program never loads a web engine or a GL context.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/self_path.hpp"
#include "common/unique_fd.hpp"
#include "common/spawn.hpp"
#include "panel/companion.hpp"
#include "panel_internal.hpp"
#include "service/service.hpp"

extern char** environ;

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr auto QUIT_POLL = 100ms;
constexpr auto TERMINATE_GRACE = 5s;
constexpr std::size_t MAX_REPORT_BYTES = 4096;

std::string& panel_program() {
    static auto* name = new std::string;  // set once by main() before any thread
    return *name;
}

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

void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + TERMINATE_GRACE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reap(pid, false)) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    reap(pid, true);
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

}  // namespace

std::string read_panel_report(int fd) {
    // The companion has ended, but a process it started may still hold the
    // pipe open: read without blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string report;
    char buffer[512];
    while (report.size() < MAX_REPORT_BYTES) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    report.resize(std::min(report.size(), MAX_REPORT_BYTES));
    while (!report.empty() && std::isspace(static_cast<unsigned char>(report.back()))) {
        report.pop_back();
    }
    // It goes into one log line.
    return log_text(report);
}

void set_panel_program(std::string file_name) {
    panel_program() = std::move(file_name);
}

std::optional<std::string> run_panel_window(NFCBridge&) {
    if (quit_requested()) return std::nullopt;
    if (panel_program().empty()) return std::string("no panel program is configured");

    const auto found = find_companion(panel_program(), COMPANION_DIR);
    if (!found)
        return "cannot find " + panel_program() + " beside this program or in " + COMPANION_DIR;
    const std::string program = found->string();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::string("cannot create a pipe: ") + std::strerror(errno);
    }
    UniqueFd report_read(pipe_fds[0]);
    // Above the standard descriptors and the report slot, so that dup2 onto
    // the slot always makes a fresh, inheritable descriptor.
    UniqueFd report_write(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(pipe_fds[1]);
    if (report_write.get() < 0) return std::string("cannot create a pipe: ") + std::strerror(errno);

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
    report_write.reset();
    if (spawned != 0) return "cannot start " + program + ": " + std::strerror(spawned);

    // While the window shows, another start of the program brings it to the front.
    set_panel_opener(PanelOpener::Window, [pid] { ::kill(pid, SIGUSR1); });
    struct OpenerGuard {
        ~OpenerGuard() { set_panel_opener(PanelOpener::Window, {}); }
    } clear_opener;
    std::optional<int> status;
    while (!(status = reap(pid, false))) {
        if (wait_for_quit(QUIT_POLL)) {
            terminate(pid);
            return std::nullopt;  // ended on request, as a closed window ends
        }
    }
    const std::string report = read_panel_report(report_read.get());
    if (!report.empty()) return report;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
    return describe_end(*status);
}

}  // namespace velnor
