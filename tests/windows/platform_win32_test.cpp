// The Win32 side of the platform seam: the replace in a profile named
// outside the code page, where the program lies, the state files, the home
// directory and the platform's name. The replace's common behaviour is
// tested by file_replace_test, built for Windows too.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "common/file_replace.hpp"
#include "common/self_path.hpp"
#include "service/environment.hpp"
#include "service/log_file.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
#include "stamped_log.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets or unsets one environment variable for a test's lifetime.
class ScopedEnv {
  public:
    // The old value is copied into a string before anything is set, because the pointer from
    // _wgetenv refers to the runtime's own table, which the calls below change.
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        if (const wchar_t* old = _wgetenv(name)) old_ = old;
        // Windows keeps the process environment and the C runtime keeps its own table, so both are
        // set and code reading either one sees the same value. A null value unsets the variable:
        // _wputenv_s does that when given an empty string.
        SetEnvironmentVariableW(name, value);
        _wputenv_s(name, value ? value : L"");
    }
    // A variable that did not exist before is removed again, so tests that run later in this
    // process see the environment they would have had.
    ~ScopedEnv() {
        SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr);
        _wputenv_s(name_, old_ ? old_->c_str() : L"");
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A profile directory named outside the code page is common on Windows.
TEST(FileReplace, WorksInADirectoryNamedOutsideTheCodePage) {
    TempDir dir;
    // German, Polish and Japanese letters together, so that no single legacy ANSI code page can
    // hold the whole name and a conversion to narrow text on the way would lose some of it.
    const fs::path home = dir.path() / L"J\u00FCrgen \u0141\u00F3d\u017A \u6771\u4EAC";
    fs::create_directories(home);
    replace_file(home / "device_id", "id", 0644);
    EXPECT_EQ(read_file(home / "device_id"), "id");
}

TEST(Companion, BesideTheProgramOrInTheInstalledDirectory) {
    const auto self = executable_directory();
    ASSERT_TRUE(self);
    EXPECT_TRUE(fs::exists(*self / "platform_win32_test.exe")) << self->string();

    TempDir installed;
    // Asked before the file exists, so the later success can only come from the file written into
    // the installed directory.
    EXPECT_FALSE(find_companion("velnor-test-companion.exe", installed.path()));
    write_file(installed.path() / "velnor-test-companion.exe", "");
    const auto found = find_companion("velnor-test-companion.exe", installed.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, installed.path() / "velnor-test-companion.exe");
}

// The inner block ends the first override before the second begins, so the two cases do not nest.
TEST(Environment, HomeFromUserProfileElseTheShellsProfileFolder) {
    {
        const ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\J\u00FCrgen");
        EXPECT_EQ(home_directory(), fs::path(L"C:\\Users\\J\u00FCrgen"));
    }
    const ScopedEnv unset(L"USERPROFILE", nullptr);
    const fs::path home = home_directory();
    EXPECT_TRUE(home.is_absolute()) << home.string();
    EXPECT_TRUE(fs::is_directory(home)) << home.string();
}

// The narrow environment is in the code page; the service is sent UTF-8.
TEST(Environment, ComputerNameReadAsUtf8) {
    {
        // The expected bytes below are the UTF-8 form of these letters: U+00FC becomes C3 BC,
        // U+6771 becomes E6 9D B1 and U+4EAC becomes E4 BA AC.
        const ScopedEnv name(L"COMPUTERNAME", L"PC-J\u00FCrgen-\u6771\u4EAC");
        Settings settings;
        settings.computer_name = environment_computer_name();
        EXPECT_EQ(settings.computer_name, "PC-J\xC3\xBCrgen-\xE6\x9D\xB1\xE4\xBA\xAC");
        EXPECT_EQ(registration_name(settings), "windows-PC-J\xC3\xBCrgen-\xE6\x9D\xB1\xE4\xBA\xAC");
    }
    const ScopedEnv unset(L"COMPUTERNAME", nullptr);
    EXPECT_EQ(environment_computer_name(), std::nullopt);
}

// The one ACE of a path's DACL, which must be protected from inheritance
// and grant full access to this process's user alone.
void expect_user_only(const fs::path& path) {
    // Both the DACL and the ACE read from it point into the descriptor, which is why the
    // descriptor is freed last, after the SIDs are compared.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS)
        << path.string();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << path.string();
    // A null DACL is not an empty one: it grants everyone full access, so it must fail here.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1) << path.string();
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Holds the TOKEN_USER structure and the SID it points to, which the call places in the same
    // buffer. A SID takes at most 68 bytes, so 256 leaves room.
    unsigned char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    // The ACE stores its SID inline, and SidStart is merely that SID's first four bytes, hence the
    // address.
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
    LocalFree(descriptor);
}

// Whether this system keeps a file's DACL as set: Wine (8 and 10) takes the call and
// keeps none (a file's access there stays its Unix mode).
bool dacls_are_kept(const fs::path& dir) {
    const fs::path probe = dir / "dacl-probe";
    fs::create_directory(probe);
    // The list needs 28 bytes: 8 for the ACL header and 20 for one ACE with the 12-byte Everyone
    // SID.
    unsigned char acl_buffer[64];
    auto* acl = reinterpret_cast<PACL>(acl_buffer);
    unsigned char world[SECURITY_MAX_SID_SIZE];
    DWORD world_size = sizeof world;
    if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
        !CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, world)) {
        return false;
    }
    // SetNamedSecurityInfoW takes a non-const name, so it gets a copy. Its result is not looked
    // at, since a call may report success and still keep nothing; the read below decides.
    std::wstring name = probe.native();
    SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, acl, nullptr);
    PACL kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool read =
        GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &kept, nullptr, &descriptor) == ERROR_SUCCESS;
    const bool same = read && kept && kept->AceCount == 1;
    if (descriptor) LocalFree(descriptor);
    fs::remove(probe);
    return same;
}

class StateFiles : public ::testing::Test {
  protected:
    StateFiles() { settings.home = home.path(); }
    TempDir home;
    Settings settings;
};

TEST_F(StateFiles, TokenReplacedInPlace) {
    save_token(settings, "tok-1");
    EXPECT_EQ(load_token(settings), "tok-1");
    save_token(settings, "tok-2");
    EXPECT_EQ(load_token(settings), "tok-2");
    // The exact listing also shows that replacing the token leaves no temporary file beside it.
    EXPECT_EQ(names_in(settings.state_dir()), std::vector<std::string>{"token"});
}

TEST_F(StateFiles, TokenAndDirectoryAreTheUsersAlone) {
    if (!dacls_are_kept(home.path())) GTEST_SKIP() << "this system keeps no file DACLs (Wine)";
    save_token(settings, "tok-1");
    expect_user_only(settings.state_dir());
    expect_user_only(settings.state_dir() / TOKEN_FILE);
}

TEST_F(StateFiles, DeviceIdKeptAcrossCalls) {
    const std::string first = _get_device_id(settings);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(_get_device_id(settings), first);
}

TEST_F(StateFiles, ReadRefusesWhatIsNoPlainFileOfSaneSize) {
    fs::create_directories(settings.state_dir());
    fs::create_directory(settings.state_dir() / TOKEN_FILE);  // a directory in its place
    EXPECT_EQ(load_token(settings), std::nullopt);
    fs::remove(settings.state_dir() / TOKEN_FILE);
    // 65537 bytes, one over 64 KiB: the file must be refused as a whole, not cut down to a shorter
    // token.
    write_file(settings.state_dir() / TOKEN_FILE, std::string(64 * 1024 + 1, 'a'));
    EXPECT_EQ(load_token(settings), std::nullopt);
    // Blanks and line ends around the token are dropped, so these seven bytes load as the three of
    // "tok".
    write_file(settings.state_dir() / TOKEN_FILE, "  tok\r\n");
    EXPECT_EQ(load_token(settings), "tok");
}

TEST_F(StateFiles, ReadRefusesASymbolicLink) {
    fs::create_directories(settings.state_dir());
    const fs::path target = home.path() / "elsewhere";
    write_file(target, "tok-elsewhere");
    const fs::path link = settings.state_dir() / TOKEN_FILE;
    // Creating a link may need a privilege the account lacks, so failure here skips the test.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    // The target holds a readable token, so getting nothing shows that the link itself was
    // refused.
    EXPECT_EQ(load_token(settings), std::nullopt);
}

TEST_F(StateFiles, StateDirectoryThatIsAFileIsRefused) {
    write_file(settings.state_dir(), "not a directory");
    EXPECT_EQ(load_token(settings), std::nullopt);
    // Loading reports a bad directory as no token, while saving has to tell its caller that
    // nothing was stored.
    EXPECT_THROW(save_token(settings, "tok"), std::exception);
}

// The log file on Windows: renamed while other handles hold it (theirs and
// the old file's), followed by the other writers, refused in place of a
// directory or a link, and the state directory's access list on a new file.
TEST_F(StateFiles, LogFileRotatesWhileAnotherWriterHoldsIt) {
    LogFile rotating(settings, {.cap = 300});
    LogFile following(settings, {.cap = 300});
    const fs::path log = log_file_path(settings);
    const fs::path old_log = settings.state_dir() / OLD_LOG_FILE;
    rotating.write("[Test] first");
    following.write("[Test] second");
    for (int i = 0; !fs::exists(old_log); ++i) {
        // Each filling line has at least 16 characters, so 20 of them make 320 bytes, past the cap
        // of 300 even without their stamps.
        ASSERT_LT(i, 20) << "never rotated";
        rotating.write("[Test] filling " + std::to_string(i));
    }
    // This writer last wrote before the rename, so it has to notice the rotation and put the line
    // into the new file, not the renamed one.
    following.write("[Test] after the rotation");
    EXPECT_EQ(testing::stamped_texts(log).back(), "[Test] after the rotation");
    EXPECT_EQ(testing::stamped_texts(old_log).front(), "[Test] first");
    // Once more: the old file is replaced while the handle of the one that
    // did not write since still holds it.
    for (int i = 0; testing::stamped_texts(old_log).front() == "[Test] first"; ++i) {
        ASSERT_LT(i, 20) << "never rotated again";
        following.write("[Test] filling again " + std::to_string(i));
    }
    rotating.write("[Test] last");
    EXPECT_EQ(testing::stamped_texts(log).back(), "[Test] last");
    EXPECT_LE(fs::file_size(log), 300u);
    EXPECT_LE(fs::file_size(old_log), 300u);
}

TEST_F(StateFiles, LogFileLinesOfSeveralWritersAreWholeAndInOrder) {
    // 900 lines of at least 12 characters far exceed two files of 2048 bytes, so early lines are
    // rotated away. The test therefore checks the form and order of what is left, not that every
    // line survived.
    constexpr int WRITERS = 2, THREADS = 3, LINES = 150;
    {
        std::vector<std::unique_ptr<LogFile>> files;
        for (int w = 0; w < WRITERS; ++w)
            files.push_back(std::make_unique<LogFile>(settings, LogFile::Limits{.cap = 2048}));
        std::vector<std::thread> threads;
        for (int w = 0; w < WRITERS; ++w) {
            for (int t = 0; t < THREADS; ++t) {
                // The threads use the vector by reference; it is complete before the first one
                // starts and outlives the joins. The loop indices are copied because they change.
                threads.emplace_back([&files, w, t] {
                    for (int n = 0; n < LINES; ++n)
                        files[w]->write("[Test] " + std::to_string(w) + " " + std::to_string(t) +
                                        " " + std::to_string(n));
                });
            }
        }
        for (auto& thread : threads) thread.join();
    }
    // The old file comes first, so the joined list runs from older to newer lines.
    auto kept = testing::stamped_texts(settings.state_dir() / OLD_LOG_FILE);
    for (auto& text : testing::stamped_texts(log_file_path(settings))) kept.push_back(text);
    ASSERT_FALSE(kept.empty());
    const std::regex shape(R"(\[Test\] (\d) (\d) (\d+))");
    std::map<std::pair<int, int>, int> last;
    for (const auto& text : kept) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        const auto writer = std::make_pair(std::stoi(match[1]), std::stoi(match[2]));
        const int n = std::stoi(match[3]);
        // Order is required only within one thread of one writer. Its first kept line may carry
        // any number; after that a repeated or smaller one fails.
        if (last.count(writer)) EXPECT_GT(n, last[writer]) << text;
        last[writer] = n;
    }
}

TEST_F(StateFiles, LogFileIsNotWrittenInPlaceOfADirectoryOrALink) {
    fs::create_directories(settings.state_dir());
    const fs::path log = log_file_path(settings);
    fs::create_directory(log);
    // The temporary LogFile is gone at the end of the statement, before the directory is removed
    // below. The write must return without throwing.
    LogFile(settings).write("[Test] refused");
    EXPECT_TRUE(fs::is_directory(log));
    EXPECT_TRUE(fs::is_empty(log));
    fs::remove(log);

    const fs::path target = home.path() / "elsewhere";
    write_file(target, "planted\n");
    if (!CreateSymbolicLinkW(log.c_str(), target.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    LogFile(settings).write("[Test] refused");
    EXPECT_EQ(read_file(target), "planted\n");
}

TEST_F(StateFiles, LogFileAndDirectoryAreTheUsersAlone) {
    if (!dacls_are_kept(home.path())) GTEST_SKIP() << "this system keeps no file DACLs (Wine)";
    // Nothing has created the state directory yet, so this one write has to make both it and the
    // file with the restricted access list.
    LogFile(settings).write("[Test] line");
    expect_user_only(settings.state_dir());
    expect_user_only(log_file_path(settings));
}

// The local time less its offset is the clock's own UTC time.
TEST(LogTime, LocalTimeIsTheClockInTheZone) {
    using namespace std::chrono;
    const LocalTime local = local_time_now();
    const auto clock = system_clock::now();
    const sys_days day = year_month_day{year{local.year}, month{static_cast<unsigned>(local.month)},
                                        std::chrono::day{static_cast<unsigned>(local.day)}};
    // Local 00:30 on an offset of 120 minutes gives 22:30 UTC of the day before; counting from a
    // day in sys_days lets the subtraction cross midnight.
    const auto as_utc = day + hours{local.hour} + minutes{local.minute} + seconds{local.second} +
                        milliseconds{local.millisecond} - minutes{local.utc_offset_minutes};
    // The two clock readings are taken one after the other, so a small gap is allowed, far below
    // any error in the offset.
    EXPECT_LT(abs(duration_cast<milliseconds>(clock - as_utc)), seconds{10});
    // Zone offsets in use are whole quarter hours, such as 330 or 345 minutes; the remainder is
    // zero for negative ones too.
    EXPECT_EQ(local.utc_offset_minutes % 15, 0);
}

TEST(Environment, PlatformIsWin32) {
    EXPECT_EQ(platform_name(), "Windows win32");
}

}  // namespace
}  // namespace velnor
