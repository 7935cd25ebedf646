// The launcher's reading of a panel process's failure report, and the
// fallback's log lines it goes into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/log.hpp"
#include "companion_process.hpp"
#include "engine_environment.hpp"
#include "panel_internal.hpp"
#include "report_pipe_linux.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

// The report as the launcher reads it after the panel process wrote text.
std::string report_of(const std::string& written) {
    // Both ends live in this process, so the write end is closed before the read, as it would be
    // once a panel process had ended.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // All of the text is written before anything reads it, so it has to fit in the pipe's buffer
    // or this call would block. The longest text used here, 10000 bytes, fits the usual Linux
    // capacity of 64 KiB.
    EXPECT_EQ(::write(fds[1], written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    ::close(fds[1]);
    // The limit counts raw bytes, before escaping; the escaped text can be longer, as one newline
    // becomes the four characters \x0A.
    const std::string report = panel_report_text(read_available(fds[0], MAX_PANEL_REPORT_BYTES));
    ::close(fds[0]);
    return report;
}

// A newline at the end is dropped, while one inside the text is escaped, so "no display\n" logs as
// "no display" but "bad\n[NFC]" becomes "bad\x0A[NFC]".
TEST(PanelReport, StaysOneLineWhateverThePanelProcessWrote) {
    struct Case {
        std::string written, logged;
    };
    // The NUL entry gives its length, 3 + 1 + 6 = 10, because a string built from the bare literal
    // would stop at the NUL.
    const Case cases[] = {
        {"no display", "no display"},
        {"no display\n", "no display"},
        {"bad\n[NFC] UID: 04-A2-2B-1C", "bad\\x0A[NFC] UID: 04-A2-2B-1C"},
        {"a\rb\x1b[2Jc", "a\\x0Db\\x1B[2Jc"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(report_of(c.written), c.logged);
    }
}

// No switch from the environment reaches the engine, however it is
// written; the developer's own switch opens a listener on loopback.
TEST(EngineEnvironment, TakesNoEngineSwitchFromTheEnvironmentButTheDevelopersOwn) {
    // Stands for the panel's own switches: passed in as the last argument and expected back
    // unchanged in every case.
    const std::string quiet = "--quiet";
    const std::string both_ignored =
        "velnor-panel: the panel takes no web engine switches from the environment, so "
        "QTWEBENGINE_CHROMIUM_FLAGS and QTWEBENGINE_REMOTE_DEBUGGING are ignored; set "
        "VELNOR_PANEL_DEVTOOLS=port for a DevTools listener";
    const std::string flags_ignored =
        "velnor-panel: the panel takes no web engine switches from the environment, so "
        "QTWEBENGINE_CHROMIUM_FLAGS is ignored; set VELNOR_PANEL_DEVTOOLS=port for a DevTools "
        "listener";
    const std::string remote_ignored =
        "velnor-panel: the panel takes no web engine switches from the environment, so "
        "QTWEBENGINE_REMOTE_DEBUGGING is ignored; set VELNOR_PANEL_DEVTOOLS=port for a "
        "DevTools listener";
    const std::string devtools_9333 =
        "velnor-panel: VELNOR_PANEL_DEVTOOLS is set: DevTools listen on 127.0.0.1:9333; every "
        "user of this machine can drive the panel page and read tags through it";
    const std::string not_a_port =
        "velnor-panel: VELNOR_PANEL_DEVTOOLS is not a port number, so no DevTools listener is "
        "opened";
    struct Case {
        // The three inputs; an empty optional means the variable is unset, which is not the same
        // as set to an empty string.
        std::optional<std::string> flags, remote, devtools;
        std::optional<std::string> remote_debugging;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {"", "", "", {}, {}},
        {"--disable-gpu", {}, {}, {}, {flags_ignored}},
        {"\"--remote-debugging-port=19222\"", {}, {}, {}, {flags_ignored}},
        {"--remote\"-\"debugging-port=19223", {}, {}, {}, {flags_ignored}},
        {"--disable-web-security --user-data-dir=/tmp/x", {}, {}, {}, {flags_ignored}},
        {{}, "127.0.0.1:9229", {}, {}, {remote_ignored}},
        {"--remote-debugging-pipe", "9229", {}, {}, {both_ignored}},
        {{}, {}, "9333", "127.0.0.1:9333", {devtools_9333}},
        {"--remote-debugging-port=1", "2", "9333", "127.0.0.1:9333", {both_ignored, devtools_9333}},
        {{}, {}, "0.0.0.0:9333", {}, {not_a_port}},
        {{}, {}, "70000", {}, {not_a_port}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.value_or("(unset)") + " / " + c.remote.value_or("(unset)") + " / " +
                     c.devtools.value_or("(unset)"));
        // The values go in as arguments, so the cases run without touching this process's
        // environment.
        const auto engine = engine_environment(c.flags, c.remote, c.devtools, quiet);
        EXPECT_EQ(engine.chromium_flags, quiet);
        EXPECT_EQ(engine.remote_debugging, c.remote_debugging);
        EXPECT_EQ(engine.notes, c.notes);
    }
}

// The 10000 bytes are more than the limit, so exactly the first 4096 come back and the rest is
// dropped without a mark.
TEST(PanelReport, IsCutAtFourKibibytes) {
    EXPECT_EQ(report_of(std::string(10000, 'x')), std::string(4096, 'x'));
}

// The write end stays open until after the read, so a reader that waited for end of file would
// hang here instead of returning the four bytes already there.
TEST(PanelReport, DoesNotWaitForAWriterThatKeepsThePipeOpen) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "gone", 4), 4);
    EXPECT_EQ(read_available(fds[0], MAX_PANEL_REPORT_BYTES), "gone");
    ::close(fds[0]);
    ::close(fds[1]);
}

// The reason names the companion, whose name and directory are this
// installation's: even a control character there leaves one log line.
TEST(PanelFallback, AReasonNamingAStrangePathStaysOneLogLine) {
    ::unsetenv("DISPLAY");  // no browser either: nothing is started
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<std::string> lines;
    // The line arrives as a view, so a copy is stored. The sink refers to the local vector and has
    // to be removed before that goes out of scope.
    set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    // The part after the newline looks like a bridge log line and would pass for one if the name
    // were logged as it is.
    set_panel_program("velnor-panel\n[NFC] UID: 04-A2-2B-1C");
    NFCBridge bridge{Settings{}};
    RunMode run_mode;
    EXPECT_EQ(show_panel(bridge, run_mode), PanelShown::Browser);
    set_log_sink({});
    // Stops the test here on a wrong count, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the reason open.
    EXPECT_EQ(
        lines[0].rfind("[Bridge] Native window failed (cannot find velnor-panel\\x0A[NFC] UID", 0),
        0u)
        << lines[0];
    for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
}  // namespace velnor
