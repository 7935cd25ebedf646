// One bridge per user: two real processes with the same home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e_fixture.hpp"
#include "stamped_log.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SingleInstance : public testing::E2EFixture {
  protected:
    void SetUp() override {
        E2EFixture::SetUp();
        service_->add_bridge("kept-token", "desk");
        std::filesystem::create_directories(token_file().parent_path());
        testing::write_file(token_file(), "kept-token");
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    }

    std::unique_ptr<testing::ChildProcess> start(const std::filesystem::path& runtime_dir) {
        return start_bridge({}, {{"XDG_RUNTIME_DIR", runtime_dir.string()}});
    }

    // The socket the running bridge named in its lock.
    std::filesystem::path socket_in_lock() const {
        std::string socket = testing::read_file(token_file().parent_path() / "velnor-bridge.lock");
        if (!socket.empty()) socket.pop_back();  // its line end
        return socket;
    }

    testing::TempDir runtime_;
};

TEST_F(SingleInstance, SecondStartHandsOverToTheFirstAndEndsWithStatusZero) {
    auto first = start(runtime_.path());
    ASSERT_TRUE(first->wait_for_line("[Bridge] Started", 20s)) << first->output();
    ASSERT_TRUE(first->wait_for_line("Native window failed", 20s)) << first->output();
    const size_t reports_before = reports().size();

    auto second = start(runtime_.path());
    EXPECT_EQ(second->wait_exit(15s), 0) << second->output();
    EXPECT_THAT(second->lines(),
                Contains("[Bridge] Velnor is already running for this user; this start ends"));
    EXPECT_THAT(second->output(), Not(HasSubstr("[Bridge] Started")));
    // Headless, the first has no panel to open: it says the start was refused.
    EXPECT_TRUE(first->wait_for_line("[Bridge] Another start was refused", 5s)) << first->output();
    // Only the first one ever talked to the service.
    EXPECT_EQ(count_requests("/api/bridge/register"), 0u);
    EXPECT_EQ(reports().size(), reports_before);

    // The lock lies next to the token; the socket it names in the private
    // runtime directory. Both are this user's alone.
    const auto lock = token_file().parent_path() / "velnor-bridge.lock";
    struct stat info {};
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    std::string socket = testing::read_file(lock);
    ASSERT_FALSE(socket.empty());
    socket.pop_back();  // its line end
    EXPECT_EQ(std::filesystem::path(socket).parent_path(), runtime_.path());
    ASSERT_EQ(lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);

    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10s), 0);

    // The second start's run is in the log file, between the first's lines.
    const auto texts = testing::stamped_texts(token_file().parent_path() / "velnor.log");
    const std::string second_start =
        "started: process " + std::to_string(second->pid()) + ", service ";
    const auto begun = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(second_start) != std::string::npos;
    });
    ASSERT_NE(begun, texts.end()) << testing::read_file(token_file().parent_path() / "velnor.log");
    // The first's refusal may come in between.
    const auto told = std::find(
        begun, texts.end(), "[Bridge] Velnor is already running for this user; this start ends");
    ASSERT_NE(told, texts.end());
    EXPECT_NE(std::find(told, texts.end(), "[Bridge] Stopped (handed over to the running bridge)"),
              texts.end());
    EXPECT_THAT(texts,
                Contains("[Bridge] Another start was refused: this bridge is already running"));
    EXPECT_THAT(texts.back(), StartsWith("[Bridge] Stopped (SIGTERM); "));
}

// A bridge that ends normally takes its socket with it, wherever it lies.
TEST_F(SingleInstance, ANormalEndRemovesTheSocketItMade) {
    struct Case {
        const char* label;
        bool runtime_dir;
        int signal;
    };
    for (const Case& c : {Case{"runtime_directory_sigterm", true, SIGTERM},
                          Case{"state_directory_sigint", false, SIGINT}}) {
        SCOPED_TRACE(c.label);
        auto bridge = start(c.runtime_dir ? runtime_.path() : std::filesystem::path{});
        ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
        const auto socket = socket_in_lock();
        EXPECT_EQ(socket.parent_path(),
                  c.runtime_dir ? runtime_.path() : token_file().parent_path());
        ASSERT_TRUE(std::filesystem::is_socket(socket)) << socket;
        bridge->send_signal(c.signal);
        EXPECT_EQ(bridge->wait_exit(10s), 0) << bridge->output();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << socket;
    }
}

// What lies at the socket's path when it ends is removed only while it is
// the socket this bridge made.
TEST_F(SingleInstance, WhatReplacedTheSocketStays) {
    auto bridge = start(runtime_.path());
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    const auto socket = socket_in_lock();
    ASSERT_TRUE(std::filesystem::is_socket(socket)) << socket;
    std::filesystem::remove(socket);
    testing::write_file(socket, "someone else's");
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0) << bridge->output();
    EXPECT_EQ(testing::read_file(socket), "someone else's");
}

TEST_F(SingleInstance, ACrashedBridgeLeavesNoStaleLock) {
    auto crashed = start(runtime_.path());
    ASSERT_TRUE(crashed->wait_for_line("[Bridge] Started", 20s)) << crashed->output();
    crashed->send_signal(SIGKILL);
    ASSERT_TRUE(crashed->wait_exit(10s));

    auto next = start(runtime_.path());
    EXPECT_TRUE(next->wait_for_line("[Bridge] Started", 20s)) << next->output();
    EXPECT_THAT(next->output(), Not(HasSubstr("already running")));
    next->send_signal(SIGTERM);
    EXPECT_EQ(next->wait_exit(10s), 0);
}

TEST_F(SingleInstance, WithoutAPrivateRuntimeDirectoryTheStateDirectoryHoldsTheLock) {
    testing::TempDir shared;  // a runtime directory others could write into is not used
    std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
    auto first = start(shared.path());
    ASSERT_TRUE(first->wait_for_line("[Bridge] Started", 20s)) << first->output();
    EXPECT_TRUE(std::filesystem::exists(token_file().parent_path() / "velnor-bridge.lock"));
    EXPECT_FALSE(std::filesystem::exists(shared.path() / "velnor-bridge.lock"));

    auto second = start({});  // unset: the same state directory
    EXPECT_EQ(second->wait_exit(15s), 0) << second->output();
    EXPECT_THAT(second->output(), HasSubstr("already running"));
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10s), 0);
}

// A lock planted as a link is not followed, and a start that cannot hold
// the lock says so instead of running unguarded in silence.
TEST_F(SingleInstance, ALinkPlantedAsTheLockIsNotFollowedAndTheStartSaysItRunsUnguarded) {
    testing::TempDir elsewhere;
    const auto target = elsewhere.path() / "target";
    std::filesystem::create_symlink(target, token_file().parent_path() / "velnor-bridge.lock");
    auto bridge = start(runtime_.path());
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    EXPECT_THAT(bridge->lines(),
                Contains(StartsWith("[Bridge] Single-instance check: cannot open ")));
    EXPECT_FALSE(std::filesystem::exists(target));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
}

// su, cron or ssh give no runtime directory: the same user and state
// directory are still one bridge.
TEST_F(SingleInstance, AStartWithoutTheRuntimeDirectoryStillFindsTheRunningBridge) {
    auto first = start(runtime_.path());
    ASSERT_TRUE(first->wait_for_line("Native window failed", 20s)) << first->output();
    auto second = start({});
    EXPECT_EQ(second->wait_exit(15s), 0) << second->output();
    EXPECT_THAT(second->lines(),
                Contains("[Bridge] Velnor is already running for this user; this start ends"));
    EXPECT_THAT(second->output(), Not(HasSubstr("[Bridge] Started")));
    EXPECT_TRUE(first->wait_for_line("[Bridge] Another start was refused", 5s)) << first->output();
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10s), 0);
}

// A start while the running bridge sends its slow last report is not
// swallowed: it waits for that bridge to end, then runs.
TEST_F(SingleInstance, AStartDuringTheShutdownRunsOnceTheOldBridgeHasEnded) {
    auto first = start(runtime_.path());
    ASSERT_TRUE(first->wait_for_line("Native window failed", 20s)) << first->output();
    const size_t reports_before = reports().size();
    // Never answered: the last report runs into its time-out.
    service_->script("/api/nfc/reader_status", {{.body = "{}", .delay_ms = 60000}});
    first->send_signal(SIGTERM);
    ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", reports_before + 1, 10s));

    auto second = start(runtime_.path());
    EXPECT_EQ(first->wait_exit(15s), 0) << first->output();
    ASSERT_TRUE(second->wait_for_line("[Bridge] Started", 20s)) << second->output();
    EXPECT_THAT(second->output(), Not(HasSubstr("already running")));
    // It ran only once the first had sent its last report.
    const auto sent = reports();
    ASSERT_GE(sent.size(), reports_before + 2);
    EXPECT_EQ(sent[reports_before].at("reader"), false);
    second->send_signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(10s), 0);
}

// The browser fallback: a later start opens the page in the browser again.
TEST_F(SingleInstance, InTheBrowserFallbackALaterStartOpensThePageAgain) {
    testing::TempDir bin;
    const auto opened = bin.path() / "opened";
    {
        std::ofstream script(bin.path() / "xdg-open");
        script << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> desktop{
        {"XDG_RUNTIME_DIR", runtime_.path().string()},
        {"DISPLAY", ":velnor-none"},       // a desktop for the browser's check only
        {"QT_QPA_PLATFORM", "offscreen"},  // no window can show
        {"PATH", bin.path().string() + ":" + (path ? path : "")}};
    const auto times_opened = [&opened] {
        const std::string text = testing::read_file(opened);
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto wait_opened = [&](long times) {
        for (int i = 0; i < 400 && times_opened() < times; ++i) std::this_thread::sleep_for(50ms);
        return times_opened() == times;
    };

    auto first = start_bridge({}, desktop);
    ASSERT_TRUE(first->wait_for_line("Native window failed", 20s)) << first->output();
    ASSERT_TRUE(wait_opened(1)) << first->output();
    auto second = start_bridge({}, desktop);
    EXPECT_EQ(second->wait_exit(15s), 0) << second->output();
    EXPECT_THAT(
        second->lines(),
        Contains("[Bridge] Velnor is already running for this user; its panel opens there"));
    EXPECT_TRUE(wait_opened(2)) << testing::read_file(opened);
    EXPECT_THAT(testing::read_file(opened), HasSubstr("/management"));
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10s), 0);
}

}  // namespace
}  // namespace velnor
