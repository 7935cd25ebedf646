/*
 * Looks for a companion file beside the running executable first, then in the installed directory.
 */
#include "common/self_path.hpp"

#include <system_error>

namespace velnor {

std::optional<std::filesystem::path> find_companion(std::string_view file_name,
                                                    const std::filesystem::path& installed_dir) {
    const auto self = executable_directory();
    if (!self) return std::nullopt;
    std::error_code error;
    // From /opt/app/bin, "../lib" gives /opt/app/lib.
    for (const auto& dir : {*self, (*self / installed_dir).lexically_normal()}) {
        const auto candidate = dir / file_name;
        // With the error code, an unreadable candidate is skipped instead of throwing.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velnor
