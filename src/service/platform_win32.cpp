// The parts of the environment that differ between systems: Win32.
#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "common/utf16_win32.hpp"
#include "service/environment.hpp"
#include "service/log_file.hpp"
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

// One reading of the clock, shown in the time zone's rules for that moment;
// the offset is the difference between the two forms of it.
LocalTime local_time_now() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FileTimeToSystemTime(&now, &utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME local_file{};
    SystemTimeToFileTime(&local, &local_file);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                      time.dwLowDateTime);
    };
    // Both carry the same milliseconds: the difference is whole minutes.
    const long long offset_ticks = ticks(local_file) - (ticks(now) / 10000) * 10000;
    return LocalTime{local.wYear,         local.wMonth,
                     local.wDay,          local.wHour,
                     local.wMinute,       local.wSecond,
                     local.wMilliseconds, static_cast<int>(offset_ticks / (60LL * 10000000))};
}

}  // namespace velnor
