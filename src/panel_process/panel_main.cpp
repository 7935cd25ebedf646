// velnor-panel: the panel window, run by the main program in a process of
// its own (see panel_launcher.cpp) so that the main program never carries
// the web engine.
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/build_config.hpp"
#include "panel/companion.hpp"
#include "panel_process.hpp"

namespace {

// Keeps the web engine quiet on a closed network (no update checks, no
// reporting, no background fetching) and on the program's output, which is
// its log: the engine's own diagnostics (a certificate it does not know, a
// GPU it lacks) stay off it. Setting QTWEBENGINE_CHROMIUM_FLAGS brings them
// back.
constexpr const char* QUIET_CHROMIUM_FLAGS =
    "--disable-background-networking --disable-component-update --disable-domain-reliability "
    "--disable-breakpad --no-first-run --no-pings --disable-logging --log-level=3";

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Options {
    int report_fd = -1;
    std::optional<int> parent_pid;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == velnor::REPORT_FD_OPTION) {
            options.report_fd = parse_int(argv[++i]).value_or(-1);
        } else if (name == velnor::PARENT_PID_OPTION) {
            options.parent_pid = parse_int(argv[++i]);
        }
    }
    return options;
}

bool unset(const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
}

// Before any thread exists, so setenv is safe here.
void prepare_environment() {
    // Qt aborts when no platform plugin starts; "offscreen" always starts
    // and tells us that there is no display.
    if (unset("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    // Chromium refuses to run as root with its sandbox.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        std::fputs("velnor-panel: running as root, so the web engine runs without its sandbox\n",
                   stderr);
    }
    if (unset("QTWEBENGINE_CHROMIUM_FLAGS")) {
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", QUIET_CHROMIUM_FLAGS, 1);
    }
}

int report_fd = -1;

void report_failure(const std::string& why) {
    if (report_fd < 0) {
        std::fprintf(stderr, "velnor-panel: %s\n", why.c_str());
        return;
    }
    [[maybe_unused]] auto ignored = ::write(report_fd, why.data(), why.size());
    ::close(report_fd);
    report_fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    report_fd = options.report_fd;
    std::signal(SIGPIPE, SIG_IGN);
    if (options.parent_pid) {
        // Ends with the main program, even if that one is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != *options.parent_pid) return 0;
    }
    prepare_environment();
    const int status = velnor::run_panel_process(argc > 0 ? argv[0] : "velnor-panel",
                                                 velnor::compiled_settings(), report_failure);
    // Read threads may still run; they must not meet torn-down statics.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
