/*
 * Opens a directory that must belong to the effective user and takes away group and other access,
 * working on the descriptor so that the directory checked is the one changed.
 */
#include "common/private_dir_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "common/errno_text_posix.hpp"

namespace velnor {

UniqueFd open_private_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing directory is no error: the caller gets an invalid descriptor.
        if (errno == ENOENT) return fd;
        throw std::runtime_error(dir.string() + " is not a directory owned by this user");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("cannot check " + dir.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(dir.string() + " is not a directory owned by this user");
    // Mode 0750 has 050 in the mask, so it becomes 0700.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0)
        throw_errno("cannot restrict " + dir.string());
    return fd;
}

}  // namespace velnor
