// The names this bridge gives itself and the system it runs on.
#pragma once

#include <optional>
#include <string>

#include "service/settings.hpp"

namespace velnor {

std::optional<std::string> environment_computer_name();  // COMPUTERNAME; unset is none
// "windows-" + computer name, or "windows-bridge"
std::string registration_name(const Settings& settings);
std::string device_name(const Settings& settings);  // computer name, or "Windows PC"
std::string platform_name();                        // "Windows " + platform identifier

}  // namespace velnor
