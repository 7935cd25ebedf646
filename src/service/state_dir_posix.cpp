// The state directory on POSIX: opened once per access, never through a
// symlink, accepted only as the running user's, files read and replaced
// relative to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errno_text_posix.hpp"
#include "common/file_replace_posix.hpp"
#include "common/private_dir_posix.hpp"
#include "common/unique_fd_posix.hpp"
#include "service/settings.hpp"
#include "state_dir.hpp"

namespace velnor {

// Opening never blocks (a FIFO in the file's place) and never follows a
// symlink.
std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const UniqueFd dir(open_private_dir(checked_state_dir(settings)));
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
    const UniqueFd dir(open_private_dir(dir_path));
    if (!dir) throw_errno("cannot open " + dir_path.string());
    try {
        replace_file_at(dir.get(), name, content, mode);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "cannot write " + (dir_path / name).string());
    }
}

}  // namespace velnor
