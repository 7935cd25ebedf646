// The Win32 side of the platform seam: the replace in a profile named
// outside the code page, where the program lies, the state files, the home
// directory and the platform's name. The replace's common behaviour is
// tested by file_replace_test, built for Windows too.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <cstdlib>
#include <vector>

#include "common/file_replace.hpp"
#include "common/self_path.hpp"
#include "service/environment.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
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
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        if (const wchar_t* old = _wgetenv(name)) old_ = old;
        SetEnvironmentVariableW(name, value);
        _wputenv_s(name, value ? value : L"");
    }
    ~ScopedEnv() {
        SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr);
        _wputenv_s(name_, old_ ? old_->c_str() : L"");
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A profile directory named outside the code page is common on Windows.
TEST(FileReplace, WorksInADirectoryNamedOutsideTheCodePage) {
    TempDir dir;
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
    EXPECT_FALSE(find_companion("velnor-test-companion.exe", installed.path()));
    write_file(installed.path() / "velnor-test-companion.exe", "");
    const auto found = find_companion("velnor-test-companion.exe", installed.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, installed.path() / "velnor-test-companion.exe");
}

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
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1) << path.string();
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
    LocalFree(descriptor);
}

// Whether this system keeps a file's DACL as set: Wine (8 and 10) takes the call and
// keeps none (a file's access there stays its Unix mode).
bool dacls_are_kept(const fs::path& dir) {
    const fs::path probe = dir / "dacl-probe";
    fs::create_directory(probe);
    unsigned char acl_buffer[64];
    auto* acl = reinterpret_cast<PACL>(acl_buffer);
    unsigned char world[SECURITY_MAX_SID_SIZE];
    DWORD world_size = sizeof world;
    if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
        !CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, world)) {
        return false;
    }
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
    write_file(settings.state_dir() / TOKEN_FILE, std::string(64 * 1024 + 1, 'a'));
    EXPECT_EQ(load_token(settings), std::nullopt);
    write_file(settings.state_dir() / TOKEN_FILE, "  tok\r\n");
    EXPECT_EQ(load_token(settings), "tok");
}

TEST_F(StateFiles, ReadRefusesASymbolicLink) {
    fs::create_directories(settings.state_dir());
    const fs::path target = home.path() / "elsewhere";
    write_file(target, "tok-elsewhere");
    const fs::path link = settings.state_dir() / TOKEN_FILE;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    EXPECT_EQ(load_token(settings), std::nullopt);
}

TEST_F(StateFiles, StateDirectoryThatIsAFileIsRefused) {
    write_file(settings.state_dir(), "not a directory");
    EXPECT_EQ(load_token(settings), std::nullopt);
    EXPECT_THROW(save_token(settings, "tok"), std::exception);
}

TEST(Environment, PlatformIsWin32) {
    EXPECT_EQ(platform_name(), "Windows win32");
}

}  // namespace
}  // namespace velnor
