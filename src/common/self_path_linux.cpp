/*
 * Finds the running executable's directory through the /proc/self/exe link, or nothing if that
 * cannot be read.
 */
#include <system_error>

#include "common/self_path.hpp"

namespace velnor {

std::optional<std::filesystem::path> executable_directory() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return self.parent_path();
}

}  // namespace velnor
