// Whole-file reads of the service's state; writes use velnor::replace_file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::dev {

// Throws std::runtime_error when the file cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace velnor::dev
