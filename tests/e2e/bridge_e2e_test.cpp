// The program as built, against the development service over real HTTPS.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "e2e_fixture.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Four lines, each ending in a newline, so the banner fills indexes 0 to 3 of the captured lines
// and the first message is lines[4]. Tests below index from there, so a change in the banner's
// height shifts them.
const char* const BANNER =
    "╔═══════════════════════════════════╗\n"
    "║        Velnor for Windows         ║\n"
    "║    NFC Bridge + Management Panel  ║\n"
    "╚═══════════════════════════════════╝\n";

class Program : public testing::E2EFixture {};

// The program with its standard output on a pipe whose reading end is
// already closed, as under a service manager that went away, or `| head -1`.
class UnreadOutput {
  public:
    // Starts the child with the pipe's writing end as its standard output. The reading end is
    // closed before the spawn, so even the child's first write finds no reader and meets SIGPIPE
    // or EPIPE.
    explicit UnreadOutput(const std::filesystem::path& home) {
        int fds[2];
        // Close-on-exec keeps the original descriptors out of the child. The copy that dup2 puts
        // on standard output does not carry the flag, so that one survives the exec.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::close(fds[0]);
        // The whole environment of the child; nothing is inherited from the test process. The
        // pcsc-lite socket name points into the test's home, so a daemon running on the machine is
        // not picked up.
        std::vector<std::string> env{"HOME=" + home.string(), "COMPUTERNAME=E2E-DESK",
                                     "PATH=/usr/bin:/bin",
                                     "PCSCLITE_CSOCK_NAME=" + (home / "no-pcscd.comm").string()};
        std::vector<char*> envp;
        // The pointers refer to the strings inside env, so env must neither change nor go away
        // before the spawn. The list needs its closing null pointer.
        for (auto& item : env) envp.push_back(item.data());
        envp.push_back(nullptr);
        std::string program = VELNOR_E2E_BRIDGE;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they were added. Standard error is not
        // redirected and stays that of the test process.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // SIGPIPE as a service manager leaves it: default, whatever this test
        // process set for itself.
        sigset_t all;
        // Ignored signals stay ignored across an exec. If the test process ignored SIGPIPE, the
        // child would too, and the test would pass without the program handling the closed pipe
        // itself.
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited as well: a blocked SIGTERM would stay pending and the wait
        // for the exit would run out.
        posix_spawnattr_setsigmask(&attributes, &none);
        // The default set and the mask set above take effect only when their flags are given here.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int result = posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        // Checked only after the cleanup, so a failure leaks nothing. A throwing constructor also
        // means the destructor does not run, so no kill is sent with pid_ still at -1, which would
        // address every process it may signal.
        if (result != 0) throw std::runtime_error("cannot start the program");
    }
    // No status means the child has not been reaped, so the pid is still its own: kill it and
    // wait, leaving no zombie. Once reaped, the number may belong to another process and is left
    // alone.
    ~UnreadOutput() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    UnreadOutput(const UnreadOutput&) = delete;
    UnreadOutput& operator=(const UnreadOutput&) = delete;

    // Call it only while wait_exit has not yet returned a code; after that the pid is no longer
    // the child's.
    void send_signal(int signal) { ::kill(pid_, signal); }
    // Exit code, or 128 + signal number; none when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 20 ms without blocking. A status once collected is kept, so later calls
        // return it at once instead of waiting for a child that is gone.
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Exit code 0 gives 0, while death by SIGPIPE, signal 13, gives 141. Without
                // WUNTRACED only ended children are reported, so whatever did not exit was killed
                // by a signal.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST_F(Program, GoesOnServingWithNobodyReadingItsOutput) {
    UnreadOutput bridge(home_.path());
    // The output cannot be read here, so progress is judged by the requests that reach the
    // service.
    ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", 1, 20s));
    EXPECT_EQ(count_requests("/api/bridge/register"), 1u);
    EXPECT_FALSE(bridge.wait_exit(500ms).has_value()) << "the program ended by itself";
    bridge.send_signal(SIGTERM);
    // An empty optional is unequal to 0, so a program that is still running after the timeout
    // fails here too.
    EXPECT_EQ(bridge.wait_exit(10s), 0);
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().at("reader"), false);
    const auto tokens = service_->tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(testing::read_file(token_file()), tokens.front());
}

TEST_F(Program, FirstStartRegistersKeepsTheTokenAndEndsOnSignalsWithALastReport) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Each pass expects a registration, so what the pass before stored must go first.
        std::filesystem::remove_all(home_.path() / ".velnor");
        service_->reset();
        auto bridge = start_bridge();
        ASSERT_TRUE(bridge->wait_for_line("Native window failed", 20s)) << bridge->output();
        ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", 1, 5s));

        const auto lines = bridge->lines();
        // Searching backwards from position 0 can match only at the very start of the output.
        EXPECT_EQ(bridge->output().rfind(BANNER, 0), 0u) << "the banner comes first";
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[4], "[Bridge] Registered: windows-E2E-DESK");
        // The watcher's first pass runs beside the start report: its line,
        // here that no pcscd runs, may come before or after this one.
        EXPECT_THAT(lines, ::testing::Contains("[Bridge] Started"));
        EXPECT_EQ(bridge->count_lines("[NFC] PC/SC service not available: "), 1u);
        const auto tokens = service_->tokens();
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(testing::read_file(token_file()), tokens.back());
        // The token is a credential and must not show up in the program's output.
        EXPECT_THAT(bridge->output(), ::testing::Not(HasSubstr(tokens.back())));

        bridge->send_signal(signal);
        EXPECT_EQ(bridge->wait_exit(10s), 0);
        const auto sent = reports();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.front().at("reader"), false);
        EXPECT_EQ(sent.back().at("reader"), false);
        EXPECT_EQ(sent.back().at("reader_name"), "");
        EXPECT_EQ(sent.back().at("device_name"), "E2E-DESK");
        // Registration is what yields the token, so it is the one request exempt from carrying it.
        for (const auto& request : service_->requests()) {
            if (request.path != "/api/bridge/register") {
                EXPECT_EQ(request.header("X-Velnor-Token"), tokens.back());
            }
        }
    }
}

TEST_F(Program, StoredTokenIsUsedWithoutRegistering) {
    service_->add_bridge("kept-token", "desk");
    std::filesystem::create_directories(token_file().parent_path());
    testing::write_file(token_file(), "kept-token\n");
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    EXPECT_EQ(count_requests("/api/bridge/register"), 0u);
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
    // Compared with its newline: the file must be left as it was, not rewritten in a trimmed form.
    EXPECT_EQ(testing::read_file(token_file()), "kept-token\n");
}

TEST_F(Program, WithoutTokenTheProgramStillShowsThePanelAndEndsWithALastReport) {
    service_->script("/api/bridge/register",
                     {{.status = 404, .body = "<html>no</html>", .content_type = "text/html"}});
    // No signal is sent in this test; the program has to end by itself, with code 0.
    auto bridge = start_bridge();
    // The browser fallback's wait ends at once for a bridge refused for good.
    EXPECT_EQ(bridge->wait_exit(20s), 0) << bridge->output();
    const auto lines = bridge->lines();
    ASSERT_GE(lines.size(), 7u) << bridge->output();
    EXPECT_THAT(lines[4], StartsWith("[Bridge] Registration failed: "));
    EXPECT_EQ(lines[5], "[Bridge] No token \xE2\x80\x94 cannot start");
    EXPECT_THAT(lines[6], StartsWith("[Bridge] Native window failed ("));
    EXPECT_THAT(lines[6], ::testing::EndsWith("), opening browser..."));
    const auto sent = reports();
    // Even without a token one report is sent, and it says that there is no reader.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("reader"), false);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
}

// A network that is not up yet at the first start: the browser fallback
// waits for the registration retry, which then starts the bridge.
TEST_F(Program, TheBrowserFallbackWaitsForAPendingRegistrationRetry) {
    // One scripted failure, then the service answers normally: the second registration succeeds,
    // hence the count of 2 below. Unlike the 404 in the test above, a 503 is worth a retry.
    service_->script("/api/bridge/register",
                     {{.status = 503, .body = "<html>down</html>", .content_type = "text/html"}});
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge->wait_for_line("Native window failed", 20s)) << bridge->output();
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 30s)) << bridge->output();
    EXPECT_EQ(count_requests("/api/bridge/register"), 2u);
    EXPECT_THAT(bridge->lines(), ::testing::Contains(StartsWith("[Bridge] Registered: ")));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
}

#ifndef VELNOR_BUILD_HAS_TRAY
#error "VELNOR_BUILD_HAS_TRAY: whether this build has a tray (tests/e2e/CMakeLists.txt)"
#elif VELNOR_BUILD_HAS_TRAY
// This build has a tray, but no desktop shows one here.
TEST_F(Program, TrayModeWithoutATraySaysSoBeforeThePanel) {
    auto bridge = start_bridge({"--tray"});
    // Waiting for the later of the two messages ensures that the snapshot below holds both when
    // they come in the expected order.
    ASSERT_TRUE(bridge->wait_for_line("Native window failed", 30s)) << bridge->output();
    const auto lines = bridge->lines();
    const auto fallback = std::find(lines.begin(), lines.end(),
                                    "[Bridge] No system tray available, opening the panel "
                                    "window instead");
    // Has to stop the test here, as the next line dereferences the iterator.
    ASSERT_NE(fallback, lines.end()) << bridge->output();
    EXPECT_THAT(*(fallback + 1), StartsWith("[Bridge] Native window failed"));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
}
#else
// A build without a tray has none to miss: --tray says and does what the
// default mode does, line for line.
TEST_F(Program, TrayModeOfABuildWithoutATrayIsTheDefaultMode) {
    service_->add_bridge("kept-token", "desk");
    std::filesystem::create_directories(token_file().parent_path());
    // With a token in place neither run has to register, so both start from the same state.
    testing::write_file(token_file(), "kept-token\n");
    // Every line up to the end, sorted: the watcher's first line may come
    // before or after the start's.
    const auto run = [this](std::vector<std::string> args) {
        auto bridge = start_bridge(std::move(args));
        EXPECT_TRUE(bridge->wait_for_line("Native window failed", 30s)) << bridge->output();
        // Ending a run before the watcher has spoken could leave its line out of one list and make
        // the two differ by timing alone.
        EXPECT_TRUE(bridge->wait_for_line("[NFC] PC/SC service not available: ", 10s))
            << bridge->output();
        bridge->send_signal(SIGTERM);
        EXPECT_EQ(bridge->wait_exit(15s), 0);
        // Taken after the exit, so the lines printed while shutting down are compared as well.
        auto lines = bridge->lines();
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const auto default_mode = run({});
    const auto tray_mode = run({"--tray"});
    EXPECT_EQ(tray_mode, default_mode);
    // Equality alone would also hold if both modes complained about a missing tray.
    EXPECT_THAT(tray_mode, ::testing::Not(::testing::Contains(HasSubstr("system tray"))));
}
#endif

TEST_F(Program, ServerWithAnotherCertificateIsNeverTalkedTo) {
    const dev::DevService& impostor = replace_service_with_impostor();
    auto bridge = start_bridge();
    // A TLS failure may pass: the browser fallback waits for the retry, which fails alike.
    EXPECT_TRUE(bridge->wait_for_count("[Bridge] Registration failed: ", 2, 30s))
        << bridge->output();
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
    EXPECT_THAT(bridge->lines(), ::testing::Contains(StartsWith("[Bridge] Registration failed: ")));
    // Not even a registration request may arrive: the connection has to fail on the certificate
    // before any HTTP is sent.
    EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace velnor
