// The crash-safe replace, on every platform.
#include "common/file_replace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace velnor {
namespace {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The second content is shorter than the first, so an overwrite that kept the old length would
// leave a tail of the earlier text.
TEST(ReplaceFile, ReplacesTheWholeContentAndLeavesNoTemporary) {
    TempDir dir;
    const auto path = dir.path() / "token";
    write_file(path, "a much longer earlier content");
    replace_file(path, "new", 0600);
    EXPECT_EQ(read_file(path), "new");
    replace_file(path, "", 0600);
    EXPECT_EQ(read_file(path), "");
    // The whole directory is listed, so a temporary left behind under whatever name fails the
    // test.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"token"});
}

// A leftover is the target's name, a dot and six letters or digits. The kept names each miss that
// in one way: three characters, more after the six, another target, and a hyphen among the six.
TEST(ReplaceFile, RemovesLeftoversOfAnInterruptedReplaceOnly) {
    TempDir dir;
    const auto path = dir.path() / "token";
    for (const char* name : {"token.Ab12Cd", "token.zzzzzz"}) write_file(dir.path() / name, "torn");
    for (const char* name : {"token.old", "token.Ab12Cd.bak", "other.Ab12Cd", "token.A-12Cd"})
        write_file(dir.path() / name, "kept");
    replace_file(path, "t", 0600);
    // The expected names stand in byte order, where '-' comes before 'b' and capitals before small
    // letters.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"other.Ab12Cd", "token", "token.A-12Cd", "token.Ab12Cd.bak",
                                        "token.old"}));
}

// Only a regular file is a leftover: a directory or a link named like one
// was put there by someone else, and neither it nor what it names goes.
TEST(ReplaceFile, LeavesWhatIsNoRegularFileAlone) {
    TempDir dir;
    const auto path = dir.path() / "token";
    std::filesystem::create_directory(dir.path() / "token.Dir123");
    write_file(dir.path() / "token.Dir123" / "inside", "kept");
    write_file(dir.path() / "elsewhere", "kept");
    std::vector<std::string> expected{"elsewhere", "token", "token.Dir123"};
    std::error_code no_links;  // links need a privilege on Windows
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "token.Link12",
                                    no_links);
    // Appending keeps the list in order, since "token.Link12" sorts after "token.Dir123".
    if (!no_links) expected.push_back("token.Link12");
    // The control: a regular file with the same kind of name. That it is gone below shows the
    // cleanup did run and passed over the others by their type.
    write_file(dir.path() / "token.Torn12", "torn");

    replace_file(path, "t", 0600);

    EXPECT_EQ(names_in(dir.path()), expected);
    // The link's target is read as well, because a removal or write that followed the link would
    // have changed this file and not the link.
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept");
    EXPECT_EQ(read_file(dir.path() / "token.Dir123" / "inside"), "kept");
}

// Eight threads write one path, each with 100 bytes of its own letter, so a mixture of two writers
// shows as two different letters.
TEST(ReplaceFile, ConcurrentReplacesEachLandWhole) {
    TempDir dir;
    const auto path = dir.path() / "device_id";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                try {
                    // The letter is 'a' + i, so thread 0 writes "aaa..." and thread 7 writes
                    // "hhh...".
                    replace_file(path, std::string(100, static_cast<char>('a' + i)), 0600);
                } catch (const std::exception&) {
                    // Caught inside the thread, since an exception that leaves a thread's function
                    // ends the whole program. The count carries it to the main thread.
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    const std::string content = read_file(path);
    // An assertion that stops here, because the next line reads the first character.
    ASSERT_EQ(content.size(), 100u);
    EXPECT_EQ(content, std::string(100, content[0]));
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(ReplaceFile, FailsWhereTheDirectoryIsMissing) {
    TempDir dir;
    // The error must reach the caller, and the missing directory must not be made on the way, as
    // the empty listing shows.
    EXPECT_THROW(replace_file(dir.path() / "missing" / "token", "t", 0600), std::system_error);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace velnor
