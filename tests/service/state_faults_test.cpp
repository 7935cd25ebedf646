// State files under faults the service tests do not reach: a process that
// dies in the middle of replacing the token file, and state directories and
// files that are not what the bridge made.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <ostream>
#include <regex>

#include "service/registration.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
#include "service_fixture.hpp"

namespace {

using velnor::testing::ensure_token;

// Set only in a forked child: its next renameat() ends the process instead,
// as a crash between writing the temporary file and renaming it would.
volatile bool die_at_rename = false;
constexpr int DIED_AT_RENAME = 42;

}  // namespace

// Interposed at link time over the C library's renameat(); the state file
// code in this executable calls this one.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (die_at_rename) _exit(DIED_AT_RENAME);
    using Rename = int (*)(int, const char*, int, const char*);
    static const auto real_rename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
    return real_rename(from_dir, from, to_dir, to);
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

    // A later save still replaces the token whole, and takes the dead
    // writer's leftover away.
    save_token(settings_, "later-token");
    EXPECT_EQ(load_token(settings_), "later-token");
    EXPECT_THAT(state_files(), ElementsAre(TOKEN_FILE));
}

INSTANTIATE_TEST_SUITE_P(OldToken, TokenFileCrash,
                         ::testing::Values(std::optional<std::string>("old-token"), std::nullopt),
                         [](const auto& test) { return test.param ? "with_old" : "without_old"; });

using ::testing::HasSubstr;
using testing::names_in;

bool is_uuid(const std::string& text) {
    return std::regex_match(
        text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class StateFaults : public ::testing::Test {
  protected:
    void SetUp() override { settings_.home = home_.path(); }
    std::filesystem::path dir() const { return settings_.state_dir(); }

    testing::TempDir home_;
    Settings settings_;
};

// Runs fn on its own thread and gives it 5 s. A call stuck in open() on a
// FIFO is set free by opening the FIFO's other end, so the test ends either way.
template <typename Fn>
auto within_bounded_wait(Fn fn, const std::filesystem::path& fifo) {
    auto result = std::async(std::launch::async, fn);
    const bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(finished) << "blocked on the FIFO";
    return result.get();
}

TEST_F(StateFaults, FifoInPlaceOfAFileDoesNotBlock) {
    std::filesystem::create_directories(dir());
    for (const char* name : {TOKEN_FILE, DEVICE_ID_FILE}) {
        ASSERT_EQ(::mkfifo((dir() / name).c_str(), 0600), 0);
    }
    EXPECT_EQ(within_bounded_wait([this] { return load_token(settings_); }, dir() / TOKEN_FILE),
              std::nullopt);
    const std::string identity =
        within_bounded_wait([this] { return _get_device_id(settings_); }, dir() / DEVICE_ID_FILE);
    EXPECT_TRUE(is_uuid(identity)) << identity;
}

TEST_F(StateFaults, SymlinkedOrOversizedFilesAreNotRead) {
    std::filesystem::create_directories(dir());
    const auto elsewhere = home_.path() / "elsewhere";
    testing::write_file(elsewhere, "planted");
    std::filesystem::create_symlink(elsewhere, dir() / TOKEN_FILE);
    std::filesystem::create_symlink(elsewhere, dir() / DEVICE_ID_FILE);

    EXPECT_EQ(load_token(settings_), std::nullopt);
    const std::string identity = _get_device_id(settings_);
    EXPECT_TRUE(is_uuid(identity)) << identity;
    // The new identity replaced the link, not what it pointed at.
    EXPECT_EQ(testing::read_file(elsewhere), "planted");
    EXPECT_FALSE(std::filesystem::is_symlink(dir() / DEVICE_ID_FILE));
    EXPECT_EQ(_get_device_id(settings_), identity);

    std::filesystem::remove(dir() / TOKEN_FILE);
    testing::write_file(dir() / TOKEN_FILE, std::string(64 * 1024 + 1, 'a'));
    EXPECT_EQ(load_token(settings_), std::nullopt);
    testing::write_file(dir() / TOKEN_FILE, std::string(64 * 1024, 'a'));
    EXPECT_EQ(load_token(settings_), std::string(64 * 1024, 'a'));
}

struct ForeignDirCase {
    const char* label;
    void (*make)(const std::filesystem::path& dir, const std::filesystem::path& home);
    bool needs_root;
};
// Named by its label in test names and failure lines, not by its bytes.
void PrintTo(const ForeignDirCase& c, std::ostream* out) {
    *out << c.label;
}

class ForeignStateDir : public StateFaults, public ::testing::WithParamInterface<ForeignDirCase> {};

// Neither read from nor written into: the token inside stays unread, saving
// fails with a clear text, and the device identity is fresh and unstored.
TEST_P(ForeignStateDir, IsNeitherReadNorWritten) {
    const auto& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    c.make(dir(), home_.path());
    const auto before = names_in(home_.path());

    EXPECT_EQ(load_token(settings_), std::nullopt);
    try {
        save_token(settings_, "new-token");
        ADD_FAILURE() << "save_token wrote into " << c.label;
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr("not a directory owned by this user"));
    }
    const std::string first = _get_device_id(settings_);
    EXPECT_TRUE(is_uuid(first)) << first;
    EXPECT_NE(_get_device_id(settings_), first);

    EXPECT_EQ(names_in(home_.path()), before);
    if (std::filesystem::is_directory(dir())) {
        EXPECT_THAT(names_in(dir()), ElementsAre(TOKEN_FILE));
        EXPECT_EQ(testing::read_file(dir() / TOKEN_FILE), "planted-token");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignStateDir,
    ::testing::Values(
        ForeignDirCase{"other_owner",
                       [](const std::filesystem::path& dir, const std::filesystem::path&) {
                           std::filesystem::create_directories(dir);
                           testing::write_file(dir / TOKEN_FILE, "planted-token");
                           ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                       },
                       true},
        ForeignDirCase{"symlink_to_own_dir",
                       [](const std::filesystem::path& dir, const std::filesystem::path& home) {
                           std::filesystem::create_directories(home / "real");
                           testing::write_file(home / "real" / TOKEN_FILE, "planted-token");
                           std::filesystem::create_directory_symlink(home / "real", dir);
                       },
                       false},
        ForeignDirCase{"regular_file",
                       [](const std::filesystem::path& dir, const std::filesystem::path&) {
                           testing::write_file(dir, "not a directory");
                       },
                       false}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(StateFaults, WideStateDirectoryIsTightened) {
    std::filesystem::create_directories(dir());
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
    EXPECT_EQ(load_token(settings_), std::nullopt);
    EXPECT_EQ(mode_of(dir()), 0700u);

    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    save_token(settings_, "t");
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(load_token(settings_), "t");
}

TEST_F(StateFaults, LeftoverTemporariesOfTheWrittenFileAreRemoved) {
    std::filesystem::create_directories(dir());
    for (const char* name : {"token.a1B2c3", "device_id.ZZ99zz", "token.keep", "notes.txt"})
        testing::write_file(dir() / name, "x");

    save_token(settings_, "t");
    EXPECT_THAT(names_in(dir()),
                ElementsAre("device_id.ZZ99zz", "notes.txt", "token", "token.keep"));
    std::filesystem::remove(dir() / DEVICE_ID_FILE);
    _get_device_id(settings_);
    EXPECT_THAT(names_in(dir()), ElementsAre("device_id", "notes.txt", "token", "token.keep"));
}

TEST_F(StateFaults, MissingHomeIsNeverMade) {
    const auto missing_parent = home_.path() / "nonexistent";
    settings_.home = missing_parent / "x";
    EXPECT_THROW(save_token(settings_, "t"), std::exception);
    EXPECT_EQ(load_token(settings_), std::nullopt);
    EXPECT_TRUE(is_uuid(_get_device_id(settings_)));
    EXPECT_FALSE(std::filesystem::exists(missing_parent));

    // An existing home gets its state directory, and only that.
    std::filesystem::create_directories(settings_.home);
    save_token(settings_, "t");
    EXPECT_EQ(load_token(settings_), "t");
}

TEST_F(StateFaults, NoHomeIsAFailureNotTheWorkingDirectory) {
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(home_.path());
    settings_.home.clear();
    try {
        save_token(settings_, "t");
        ADD_FAILURE() << "saved without a home";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr("no home directory"));
    }
    EXPECT_TRUE(is_uuid(_get_device_id(settings_)));
    EXPECT_EQ(load_token(settings_), std::nullopt);
    settings_.home = "relative-home";
    EXPECT_THROW(save_token(settings_, "t"), std::exception);
    std::filesystem::current_path(old_cwd);
    EXPECT_THAT(names_in(home_.path()), ::testing::IsEmpty());
}

TEST(HomeDirectory, EmptyWithoutVariableOrPasswordEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an entry";
    // In a child: the user changes for the whole process.
    const pid_t child = fork();
    if (child == 0) {
        ::setenv("HOME", "", 1);
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) _exit(2);
        _exit(home_directory().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velnor
