// Whole-file reads and crash-safe replacement of files in the state directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::dev {

// Writes content to a uniquely named temporary file beside path, syncs it,
// renames it over path and syncs the directory, so after a crash path holds
// the old content or the new, never a torn file. The mode holds from the
// first byte on. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Throws std::runtime_error when the file cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace velnor::dev
