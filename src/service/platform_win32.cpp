// The parts of the environment that differ between systems: Win32.
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "common/utf16_win32.hpp"
#include "service/environment.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

// Frees what the shell allocated for a known folder's path.
struct CoTaskMemory {
    void operator()(wchar_t* memory) const noexcept { CoTaskMemFree(memory); }
};

}  // namespace

// Read wide: the narrow environment is in the code page, which cannot hold
// every computer name (and the service expects UTF-8).
std::optional<std::string> environment_computer_name() {
    if (const wchar_t* value = _wgetenv(L"COMPUTERNAME")) return narrow(value);
    return std::nullopt;
}

// %USERPROFILE%, else the shell's profile folder of the current user. Wide
// text throughout: a profile path may hold characters outside the code page.
std::filesystem::path home_directory() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
    wchar_t* found = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &found);
    const std::unique_ptr<wchar_t, CoTaskMemory> owned(found);
    if (FAILED(result) || !found) return {};
    return std::filesystem::path(found);
}

// Windows names its platform win32 on 32-bit and 64-bit systems alike.
std::string platform_name() {
    return "Windows win32";
}

}  // namespace velnor
