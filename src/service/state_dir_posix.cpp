// The state directory on POSIX: opened once per access, never through a
// symlink, accepted only as the running user's, files read and replaced
// relative to it.
#include <fcntl.h>
#include <sys/file.h>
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
namespace {

// The state directory, made first (only it, never the home).
UniqueFd made_state_dir(const std::filesystem::path& dir_path) {
    // An existing entry is the usual case and passes here whatever it is; open_private_dir then
    // decides whether it will do. One level only is made, so a missing home fails.
    if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("cannot create " + dir_path.string());
    UniqueFd dir(open_private_dir(dir_path));
    if (!dir) throw_errno("cannot open " + dir_path.string());
    return dir;
}

bool same_file(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one file system, hence the device as well.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Opening never blocks (a FIFO in the file's place) and never follows a
// symlink.
std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const UniqueFd dir(open_private_dir(checked_state_dir(settings)));
        if (!dir) return std::nullopt;
        return read_regular_file_at(dir.get(), name, MAX_STATE_FILE_BYTES);
    } catch (const std::exception&) {
        // Every failure reads as no file, so a caller cannot tell a refused directory from a
        // missing one.
        return std::nullopt;
    }
}

void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        StateFileAccess access) {
    const mode_t mode = access == StateFileAccess::UserOnly ? 0600 : 0644;
    const std::filesystem::path dir_path = checked_state_dir(settings);
    const UniqueFd dir(made_state_dir(dir_path));
    try {
        replace_file_at(dir.get(), name, content, mode);
    } catch (const std::system_error& error) {
        // Thrown again with the same code but the full path, as replace_file_at was given only a
        // descriptor and a name.
        throw std::system_error(error.code(), "cannot write " + (dir_path / name).string());
    }
}

struct AppendedStateFile::Native {
    // Kept open so that later lookups and renames stay in the directory that was checked, even if
    // its path comes to lead elsewhere.
    UniqueFd dir;
    UniqueFd file;
    std::string name;
    std::filesystem::path path;

    struct stat status() const {
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) throw_errno("cannot check " + path.string());
        return info;
    }
};

// Read and write, so that the last byte can be looked at; never blocking on
// a FIFO, never through a symlink.
AppendedStateFile::AppendedStateFile(const Settings& settings, const char* name)
    : native_(std::make_unique<Native>()) {
    const std::filesystem::path dir_path = checked_state_dir(settings);
    native_->name = name;
    native_->path = dir_path / name;
    native_->dir = made_state_dir(dir_path);
    // O_APPEND moves each write to the current end, so lines from several processes do not
    // overwrite one another.
    native_->file = UniqueFd(::openat(
        native_->dir.get(), name,
        O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!native_->file) throw_errno("cannot open " + native_->path.string());
    const struct stat info = native_->status();
    // Asked of the open descriptor, not the path, so the file checked is the one written to.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(native_->path.string() + " is not a file owned by this user");
    // The mode given to openat counts only for a file it creates. An existing 0644 file has 044
    // left under the mask 077 and is cut to 0600 here.
    if ((info.st_mode & 077) != 0 && ::fchmod(native_->file.get(), 0600) != 0)
        throw_errno("cannot restrict " + native_->path.string());
}

AppendedStateFile::~AppendedStateFile() = default;

// The lock belongs to the open file, not its name. Whoever held it before may have renamed the
// file, so still_named() is to be asked after the wait, as LogFile does.
void AppendedStateFile::lock() {
    while (::flock(native_->file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_errno("cannot lock " + native_->path.string());
    }
}

void AppendedStateFile::unlock() noexcept {
    ::flock(native_->file.get(), LOCK_UN);
}

bool AppendedStateFile::still_named() const {
    struct stat named {};
    // Any failed lookup, not only a missing name, counts as no longer named; LogFile then opens
    // the file anew.
    if (::fstatat(native_->dir.get(), native_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_file(named, native_->status());
}

std::uintmax_t AppendedStateFile::size() const {
    return static_cast<std::uintmax_t>(native_->status().st_size);
}

bool AppendedStateFile::ends_with_line_end() const {
    const off_t size = native_->status().st_size;
    if (size == 0) return true;
    char last = 0;
    ssize_t got = 0;
    // Reads the last byte by position: with a size of 5, the one at offset 4.
    while ((got = ::pread(native_->file.get(), &last, 1, size - 1)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw_errno("cannot read " + native_->path.string());
    return got == 1 && last == '\n';
}

void AppendedStateFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(native_->file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot write " + native_->path.string());
        // A write may take only part of the bytes; the rest goes out in the next round, and the
        // caller's lock keeps other lockers' lines from landing in between.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// The descriptor still leads to the renamed file and the stored name stays the old one, so
// still_named() turns false and a caller has to open a new object to go on under that name.
void AppendedStateFile::rename_to(const char* name) {
    if (::renameat(native_->dir.get(), native_->name.c_str(), native_->dir.get(), name) != 0)
        throw_errno("cannot rename " + native_->path.string() + " to " + name);
}

}  // namespace velnor
