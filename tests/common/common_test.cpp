// The shared building blocks: the replace's file mode and FIFOs, hex text,
// companions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_replace.hpp"
#include "common/hex.hpp"
#include "common/self_path.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using testing::TempDir;
using testing::write_file;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The mode is POSIX's; the rest of the replace is in file_replace_test.
TEST(ReplaceFile, TheReplacedFileHasTheModeGiven) {
    TempDir dir;
    const auto path = dir.path() / "token";
    write_file(path, "earlier");
    ::chmod(path.c_str(), 0644);
    replace_file(path, "new", 0600);
    EXPECT_EQ(mode_of(path), 0600u);
    replace_file(dir.path() / "device_id", "id", 0644);
    EXPECT_EQ(mode_of(dir.path() / "device_id"), 0644u);
}

// FIFOs are POSIX's; the replace leaves one named like its leftover alone,
// as it leaves links and directories (file_replace_test).
TEST(ReplaceFile, LeavesAFifoNamedLikeALeftoverAlone) {
    TempDir dir;
    const auto fifo = dir.path() / "token.Fifo12";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    replace_file(dir.path() / "token", "t", 0600);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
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
