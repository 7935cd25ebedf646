// State files under faults the service tests do not reach: a process that
// dies in the middle of replacing the token file.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "service_fixture.hpp"

namespace {

// Set only in a forked child: its next rename() ends the process instead,
// as a crash between writing the temporary file and renaming it would.
volatile bool die_at_rename = false;
constexpr int DIED_AT_RENAME = 42;

}  // namespace

// Interposed at link time over the C library's rename(); the state file code
// in this executable calls this one.
extern "C" int rename(const char* from, const char* to) noexcept {
    if (die_at_rename) _exit(DIED_AT_RENAME);
    using Rename = int (*)(const char*, const char*);
    static const auto real_rename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return real_rename(from, to);
}

namespace velnor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TokenFileCrash : public ::testing::TestWithParam<std::optional<std::string>> {
  protected:
    void SetUp() override { settings_.home = home_.path(); }

    // Runs save_token(token) in a child that dies at the rename; its exit status.
    int save_token_and_die(const std::string& token) {
        const pid_t child = fork();
        if (child == 0) {
            die_at_rename = true;
            try {
                save_token(settings_, token);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::vector<std::filesystem::path> state_files() const {
        std::vector<std::filesystem::path> names;
        for (const auto& entry : std::filesystem::directory_iterator(settings_.state_dir())) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    testing::TempDir home_;
    Settings settings_;
};

TEST_P(TokenFileCrash, CrashBeforeTheRenameKeepsTheOldToken) {
    const std::optional<std::string>& old_token = GetParam();
    if (old_token) save_token(settings_, *old_token);
    const std::string new_token = "new-token-that-never-landed";

    ASSERT_EQ(save_token_and_die(new_token), DIED_AT_RENAME);

    EXPECT_EQ(load_token(settings_), old_token);
    // The dead writer's temporary file holds the whole new token: the write
    // really happened, and only the rename was missing. It is not the token.
    const auto files = state_files();
    std::vector<std::filesystem::path> leftovers;
    for (const auto& name : files) {
        if (name != TOKEN_FILE) leftovers.push_back(name);
    }
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_THAT(leftovers[0].string(), StartsWith(std::string(TOKEN_FILE) + "."));
    EXPECT_EQ(testing::read_file(settings_.state_dir() / leftovers[0]), new_token);
    if (old_token) {
        EXPECT_EQ(testing::read_file(settings_.state_dir() / TOKEN_FILE), *old_token);
    }

    // The next start takes the old token without registering (there is no
    // service to register with: a registration would log its failure); with
    // no old token it registers, and that fails here.
    testing::LogCapture log;
    EXPECT_EQ(ensure_token(settings_), old_token);
    if (old_token) {
        EXPECT_THAT(log.lines(), IsEmpty());
    } else {
        EXPECT_THAT(log.lines(), ElementsAre(StartsWith("[Bridge] Registration failed: ")));
    }

    // A later save still replaces the token whole.
    save_token(settings_, "later-token");
    EXPECT_EQ(load_token(settings_), "later-token");
}

INSTANTIATE_TEST_SUITE_P(OldToken, TokenFileCrash,
                         ::testing::Values(std::optional<std::string>("old-token"), std::nullopt),
                         [](const auto& info) { return info.param ? "with_old" : "without_old"; });

}  // namespace
}  // namespace velnor
