// Crash-safe replacement of a whole file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace velnor {

// Writes content to a uniquely named temporary file beside path (path's name
// followed by ".XXXXXX"), syncs it, renames it over path and syncs the
// directory: after a crash path holds the old content or the new, never a
// torn file. The mode holds from the first byte on. A temporary file left by
// an earlier, interrupted replace is removed first; replaces in one process
// run one at a time. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace velnor
