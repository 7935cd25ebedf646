// A directory that is the running user's alone (the state directory): opened
// once, never through a symlink, and used through its descriptor, so that
// nothing can be swapped in between the check and the use.
#pragma once

#include <filesystem>

#include "common/unique_fd_posix.hpp"

namespace velnor {

// Opens dir itself (a symlink in its place is refused) and accepts it only
// as a directory of the running user; wider access than the user's own is
// taken away. Returns no descriptor, with errno ENOENT, when it is missing;
// throws std::runtime_error / std::system_error when it is there but not ours.
UniqueFd open_private_dir(const std::filesystem::path& dir);

}  // namespace velnor
