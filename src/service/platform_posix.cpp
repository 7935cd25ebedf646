// The parts of the environment that differ between systems: POSIX.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "service/environment.hpp"
#include "service/log_file.hpp"
#include "service/settings.hpp"

namespace velnor {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

std::optional<std::string> environment_computer_name() {
    if (const char* name = std::getenv("COMPUTERNAME")) return std::string(name);
    return std::nullopt;
}

// The service groups bridges by platform; this build reports its own system
// in the same "Windows <id>" form the service knows.
std::string platform_name() {
    return "Windows linux";
}

LocalTime local_time_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return LocalTime{local.tm_year + 1900,
                     local.tm_mon + 1,
                     local.tm_mday,
                     local.tm_hour,
                     local.tm_min,
                     local.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000),
                     static_cast<int>(local.tm_gmtoff / 60)};
}

}  // namespace velnor
