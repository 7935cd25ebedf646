// The shared building blocks: crash-safe replace, hex text, companions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/file_replace.hpp"
#include "common/hex.hpp"
#include "common/self_path.hpp"
#include "process.hpp"

namespace velnor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesTheWholeContentWithTheModeGiven) {
    TempDir dir;
    const auto path = dir.path() / "token";
    write_file(path, "a much longer earlier content");
    ::chmod(path.c_str(), 0644);
    replace_file(path, "new", 0600);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    replace_file(path, "", 0600);
    EXPECT_EQ(read_file(path), "");
}

TEST(ReplaceFile, RemovesLeftoversOfAnInterruptedReplaceOnly) {
    TempDir dir;
    const auto path = dir.path() / "token";
    for (const char* name : {"token.Ab12Cd", "token.zzzzzz"}) write_file(dir.path() / name, "torn");
    for (const char* name : {"token.old", "token.Ab12Cd.bak", "other.Ab12Cd", "token.A-12Cd"})
        write_file(dir.path() / name, "kept");
    replace_file(path, "t", 0600);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.Ab12Cd", "token", "token.A-12Cd",
                                               "token.Ab12Cd.bak", "token.old"}));
}

TEST(ReplaceFile, ConcurrentReplacesEachLandWhole) {
    TempDir dir;
    const auto path = dir.path() / "device_id";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                try {
                    replace_file(path, std::string(100, static_cast<char>('a' + i)), 0600);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    const std::string content = read_file(path);
    ASSERT_EQ(content.size(), 100u);
    EXPECT_EQ(content, std::string(100, content[0]));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, FailsWhereTheDirectoryIsMissing) {
    TempDir dir;
    EXPECT_THROW(replace_file(dir.path() / "missing" / "token", "t", 0600), std::system_error);
}

TEST(HexText, DigitsSeparatorsAndCase) {
    const std::uint8_t uid[] = {0x04, 0xA2, 0x2B, 0x1C};
    EXPECT_EQ(hex_text(uid, '-'), "04-A2-2B-1C");
    EXPECT_EQ(hex_text(uid), "04A22B1C");
    EXPECT_EQ(hex_text(uid, ':', HexCase::Lower), "04:a2:2b:1c");
    EXPECT_EQ(hex_text({}, '-'), "");
    const std::uint8_t extremes[] = {0x00, 0xFF};
    EXPECT_EQ(hex_text(extremes, ' '), "00 FF");
}

TEST(Companion, FoundInTheInstalledDirectoryWhenNotBesideTheProgram) {
    TempDir installed;
    EXPECT_FALSE(find_companion("velnor-test-companion", installed.path()));
    write_file(installed.path() / "velnor-test-companion", "");
    const auto found = find_companion("velnor-test-companion", installed.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, installed.path() / "velnor-test-companion");
    ASSERT_TRUE(executable_directory());
    EXPECT_TRUE(std::filesystem::exists(*executable_directory() / "common_test"));
}

}  // namespace
}  // namespace velnor
