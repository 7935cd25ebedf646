// The state directory on POSIX: opened once per access, never through a
// symlink, accepted only as the running user's, files read and replaced
// relative to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_replace.hpp"
#include "common/unique_fd.hpp"
#include "service/settings.hpp"
#include "state_dir.hpp"

namespace velnor {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Opens the state directory itself (a symlink in its place is refused) and
// accepts it only when it is a directory of the running user; wider access
// than the user's own is taken away. Returns -1 with errno ENOENT when it is
// missing; throws when it is there but not ours.
UniqueFd open_state_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return fd;
        throw std::runtime_error(dir.string() + " is not a directory owned by this user");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("cannot check " + dir.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(dir.string() + " is not a directory owned by this user");
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0)
        throw_errno("cannot restrict " + dir.string());
    return fd;
}

}  // namespace

// Opening never blocks (a FIFO in the file's place) and never follows a
// symlink.
std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const UniqueFd dir(open_state_dir(checked_state_dir(settings)));
        if (!dir) return std::nullopt;
        return read_regular_file_at(dir.get(), name, MAX_STATE_FILE_BYTES);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        StateFileAccess access) {
    const mode_t mode = access == StateFileAccess::UserOnly ? 0600 : 0644;
    const std::filesystem::path dir_path = checked_state_dir(settings);
    // Only the directory itself: a home that does not exist is not made.
    if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("cannot create " + dir_path.string());
    const UniqueFd dir(open_state_dir(dir_path));
    if (!dir) throw_errno("cannot open " + dir_path.string());
    try {
        replace_file_at(dir.get(), name, content, mode);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "cannot write " + (dir_path / name).string());
    }
}

}  // namespace velnor
