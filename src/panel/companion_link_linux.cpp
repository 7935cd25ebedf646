// The companion's side of the link on Linux: the report descriptor, the
// parent's death as SIGTERM (PR_SET_PDEATHSIG), and SIGTERM/SIGINT (close)
// and SIGUSR1 (raise) turned into calls on a thread of the link, through a
// pipe that its owner also writes to end it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/display_platform.hpp"
#include "common/this_thread.hpp"
#include "common/unique_fd_posix.hpp"
#include "engine_environment.hpp"
#include "link_handlers.hpp"
#include "panel/companion.hpp"

namespace velnor {
namespace {

constexpr char QUIT_BYTE = 'q';
constexpr char RAISE_BYTE = 'r';
constexpr char END_BYTE = 'e';
int signal_pipe_write = -1;  // set before the handlers are, unset after they went

void on_signal(int signal) {
    const char byte = signal == SIGUSR1 ? RAISE_BYTE : QUIT_BYTE;
    [[maybe_unused]] auto ignored = ::write(signal_pipe_write, &byte, 1);
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The link's thread, reading what the signal handlers and the owner write.
LinkEvent next_event(int read_fd) {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(read_fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || byte == END_BYTE) return LinkEvent::End;
        return byte == RAISE_BYTE ? LinkEvent::Raise : LinkEvent::Quit;
    }
}

}  // namespace

struct CompanionLink::Impl {
    UniqueFd report;
    std::optional<int> parent_pid;
    LinkHandlers handlers;
    UniqueFd events_read, events_write;
    std::thread watcher;

    // The signals are this process's own again, the thread is ended and
    // waited for; a handler under way finishes first.
    void end_watch() {
        if (!watcher.joinable()) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        action.sa_handler = SIG_IGN;  // a late raise must not end the process
        sigaction(SIGUSR1, &action, nullptr);
        signal_pipe_write = -1;
        [[maybe_unused]] auto ignored = ::write(events_write.get(), &END_BYTE, 1);
        watcher.join();
    }
    ~Impl() { end_watch(); }
};

CompanionLink::CompanionLink(int argc, char** argv) : impl_(std::make_unique<Impl>()) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == REPORT_FD_OPTION) {
            impl_->report.reset(parse_int(argv[++i]).value_or(-1));
        } else if (name == PARENT_PID_OPTION) {
            impl_->parent_pid = parse_int(argv[++i]);
        }
    }
}

CompanionLink::~CompanionLink() {
    unwatch();
}

void CompanionLink::unwatch() {
    impl_->handlers.clear();
    impl_->end_watch();
}

void CompanionLink::prepare_process(const char* quiet_chromium_flags,
                                    const std::string& qt_plugins_dir) {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto platform = qt_platform_for(display_environment_of_process(qt_plugins_dir))) {
        ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    }
    // Chromium refuses to run as root with its sandbox.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        std::fputs("velnor-panel: running as root, so the web engine runs without its sandbox\n",
                   stderr);
    }
    const EngineEnvironment engine = engine_environment_of_process(quiet_chromium_flags);
    ::setenv(ENGINE_FLAGS_VARIABLE, engine.chromium_flags.c_str(), 1);
    if (engine.remote_debugging) {
        ::setenv(ENGINE_DEBUGGING_VARIABLE, engine.remote_debugging->c_str(), 1);
    } else {
        ::unsetenv(ENGINE_DEBUGGING_VARIABLE);
    }
    for (const auto& note : engine.notes) std::fprintf(stderr, "%s\n", note.c_str());
}

bool CompanionLink::bind_to_parent() {
    if (!impl_->parent_pid) return true;
    // Ends with the main program, even if that one is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return ::getppid() == *impl_->parent_pid;
}

void CompanionLink::report_failure(const std::string& why) {
    if (!impl_->report) {
        std::fprintf(stderr, "velnor-panel: %s\n", why.c_str());
        return;
    }
    [[maybe_unused]] auto ignored = ::write(impl_->report.get(), why.data(), why.size());
    impl_->report.reset();
}

void CompanionLink::report_shown() {
    if (!impl_->report) return;
    [[maybe_unused]] auto ignored =
        ::write(impl_->report.get(), WINDOW_SHOWN_REPORT, std::strlen(WINDOW_SHOWN_REPORT));
    impl_->report.reset();
}

void CompanionLink::watch(std::function<void()> on_quit, std::function<void()> on_raise) {
    impl_->handlers.quit.set(std::move(on_quit));
    impl_->handlers.raise.set(std::move(on_raise));
    if (impl_->watcher.joinable()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    impl_->events_read.reset(fds[0]);
    impl_->events_write.reset(fds[1]);
    try {
        impl_->watcher = std::thread([read_fd = fds[0], &handlers = impl_->handlers] {
            name_this_thread("velnor-panellink");
            serve_link([read_fd] { return next_event(read_fd); }, handlers);
        });
    } catch (const std::system_error&) {
        return;  // without the thread, signals keep their default actions
    }
    signal_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    // The launcher starts this process with SIGUSR1 blocked, so one sent
    // before this point waits here instead of ending the process.
    sigset_t raise_signal;
    sigemptyset(&raise_signal);
    sigaddset(&raise_signal, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &raise_signal, nullptr);
}

}  // namespace velnor
