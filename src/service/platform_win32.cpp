// The parts of the environment that differ between systems: Win32.
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "service/service.hpp"

namespace velnor {
namespace {

// Frees what the shell allocated for a known folder's path.
struct CoTaskMemory {
    void operator()(wchar_t* memory) const noexcept { CoTaskMemFree(memory); }
};

}  // namespace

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
