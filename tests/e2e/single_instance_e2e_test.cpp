// One bridge per user: two real processes with the same home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_fixture.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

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

    // The lock and the socket are this user's alone.
    struct stat info {};
    ASSERT_EQ(lstat((runtime_.path() / "velnor-bridge.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
    ASSERT_EQ(lstat((runtime_.path() / "velnor-bridge.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10s), 0);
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

}  // namespace
}  // namespace velnor
