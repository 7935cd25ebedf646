// Where this program lies, and the companions installed with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velnor {

// The directory of the running executable; none when it cannot be found.
std::optional<std::filesystem::path> executable_directory();

// A companion file (the panel program, the tray module): beside the
// executable in a build tree, else in the private directory it is installed
// in (given relative to the executable's directory). None when neither holds it.
std::optional<std::filesystem::path> find_companion(std::string_view file_name,
                                                    const std::filesystem::path& installed_dir);

}  // namespace velnor
