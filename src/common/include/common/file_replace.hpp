// Crash-safe replacement and checked reading of whole files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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
// The same inside an open directory (dir_fd), for a name without '/'. This
// and the read below are POSIX's: the Windows build has no directory
// descriptors and defines neither.
void replace_file_at(int dir_fd, const std::string& name, std::string_view content, mode_t mode);

// The content of name inside dir_fd when it is a regular file of at most
// max_bytes; none otherwise. Opening never blocks (a FIFO in its place) and
// never follows a symlink.
std::optional<std::string> read_regular_file_at(int dir_fd, const std::string& name,
                                                size_t max_bytes);

}  // namespace velnor
