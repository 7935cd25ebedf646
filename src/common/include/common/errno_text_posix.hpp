// A failed POSIX call's errno as text and as an exception, worded one way.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace velnor {

// "what: <the system's text for errno>".
inline std::string errno_text(const std::string& what) {
    return what + ": " + std::generic_category().message(errno);
}

// std::system_error with errno, whose what() reads as errno_text(what).
[[noreturn]] inline void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace velnor
