// The names this bridge gives itself; what is read from the system lives in
// platform_posix.cpp and platform_win32.cpp.
#include "service/environment.hpp"

#include "service/settings.hpp"

namespace velnor {

std::string registration_name(const Settings& settings) {
    return "windows-" + settings.computer_name.value_or("bridge");
}

std::string device_name(const Settings& settings) {
    return settings.computer_name.value_or("Windows PC");
}

}  // namespace velnor
