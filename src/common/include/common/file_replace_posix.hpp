// The crash-safe replace and the checked read inside an open directory:
// POSIX's directory descriptors, which Windows does not have.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// replace_file (common/file_replace.hpp) inside an open directory (dir_fd),
// for a name without '/'.
void replace_file_at(int dir_fd, const std::string& name, std::string_view content, mode_t mode);

// The content of name inside dir_fd when it is a regular file of at most
// max_bytes; none otherwise. Opening never blocks (a FIFO in its place) and
// never follows a symlink.
std::optional<std::string> read_regular_file_at(int dir_fd, const std::string& name,
                                                size_t max_bytes);

}  // namespace velnor
