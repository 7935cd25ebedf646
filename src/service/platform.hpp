// What the service module reads from the system in a system's own way
// (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <optional>
#include <string>

namespace velnor {

// An environment variable's value as UTF-8; none when it is unset.
std::optional<std::string> environment_text(const char* name);

}  // namespace velnor
