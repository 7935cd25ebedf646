#include <system_error>

#include "common/self_path.hpp"

namespace velnor {

std::optional<std::filesystem::path> executable_directory() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return self.parent_path();
}

std::optional<std::filesystem::path> find_companion(std::string_view file_name,
                                                    const std::filesystem::path& installed_dir) {
    const auto self = executable_directory();
    if (!self) return std::nullopt;
    std::error_code error;
    for (const auto& dir : {*self, (*self / installed_dir).lexically_normal()}) {
        const auto candidate = dir / file_name;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velnor
