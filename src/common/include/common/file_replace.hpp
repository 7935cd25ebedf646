// Crash-safe replacement of whole files (the forms inside an open directory
// are POSIX's: common/file_replace_posix.hpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

// Writes content to a new temporary file beside the target (its name
// followed by ".XXXXXX", created exclusively, never through a symlink),
// syncs it, renames it over the target and syncs the directory: after a
// crash the target holds the old content or the new, never a torn file. The
// mode holds from the first byte on. A temporary file left by an earlier,
// interrupted replace of the same target is removed first; replaces in one
// process run one at a time, so that never takes one under way. Throws
// std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace velnor
