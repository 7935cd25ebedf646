/*
 * Replaces a file as a whole: the content goes to a temporary file in the same directory, is
 * synced, and is then renamed over the old name, so that a reader opening the name finds either
 * the old content or the new. Failures on the way throw, and until the rename the old file stays
 * untouched. replace_file() opens the parent directory and leaves the work to replace_file_at().
 * Reading is separate and reports each failure as an empty optional.
 */
#include "common/file_replace_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "common/errno_text_posix.hpp"
#include "common/file_replace.hpp"
#include "common/unique_fd_posix.hpp"
#include "stale_temporaries.hpp"

namespace velnor {
namespace {

using detail::TEMPORARY_SUFFIX_CHARS;
using detail::TEMPORARY_SUFFIX_LENGTH;

// A symbolic link is not followed and counts as Other, as does an entry that cannot be examined.
detail::EntryType entry_type(int dir_fd, const char* name) {
    struct stat info {};
    return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
               ? detail::EntryType::RegularFile
               : detail::EntryType::Other;
}

// A replace cut short by a crash or a power cut leaves its temporary file.
void remove_stale_temporaries(int dir_fd, std::string_view name) {
    // Opened anew because closedir() closes the descriptor it was given, and dir_fd belongs to the
    // caller. Cleaning up is optional: if the listing fails, the replace still goes ahead.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (detail::is_stale_temporary(entry->d_name, entry_type(dir_fd, entry->d_name), name))
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

UniqueFd create_temporary(int dir_fd, const std::string& name, mode_t mode, std::string& temp) {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, TEMPORARY_SUFFIX_CHARS.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = name + ".";
        for (size_t i = 0; i < TEMPORARY_SUFFIX_LENGTH; ++i)
            temp.push_back(TEMPORARY_SUFFIX_CHARS[pick(random)]);
        UniqueFd fd(::openat(dir_fd, temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // O_EXCL makes a taken name fail with EEXIST, and only that is worth another random
        // suffix; other errors go back at once with errno for the caller.
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(int dir_fd, const std::string& name) : dir_fd_(dir_fd), name_(name) {}
    ~TemporaryFile() {
        if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { kept_ = true; }

  private:
    int dir_fd_;
    // A reference, so the string must outlive this object; replace_file_at() declares temp before
    // the guard for that reason.
    const std::string& name_;
    bool kept_ = false;
};

}  // namespace

void replace_file_at(int dir_fd, const std::string& name, std::string_view content, mode_t mode) {
    // Shared by all calls in the process: without it, one thread's cleanup could remove the
    // temporary another is still writing.
    static std::mutex replacing;
    std::lock_guard lock(replacing);
    remove_stale_temporaries(dir_fd, name);

    std::string temp;
    UniqueFd fd = create_temporary(dir_fd, name, mode, temp);
    if (!fd) throw_errno("cannot create a temporary file for " + name);
    TemporaryFile guard(dir_fd, temp);
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set the mode of " + temp);
    size_t written = 0;
    // A write may take only part: if 4096 of 10000 bytes go out, the next round starts at offset
    // 4096 with 5904 left.
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot write " + temp);
        written += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename, or a power cut could leave the name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) throw_errno("cannot sync " + temp);
    // release() gives up ownership, so the descriptor is not closed a second time, and an error
    // from close is still seen before the rename.
    if (::close(fd.release()) != 0) throw_errno("cannot close " + temp);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
        throw_errno("cannot rename " + temp + " to " + name);
    // Comes before the directory sync: if that sync throws, the new content is already in place
    // under its name.
    guard.keep();
    // The rename itself reaches the disk with the directory.
    if (::fsync(dir_fd) != 0) throw_errno("cannot sync the directory of " + name);
}

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // A bare file name has no parent path, so the current directory is opened.
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw_errno("cannot open " + parent.string());
    try {
        replace_file_at(dir.get(), path.filename().string(), content, mode);
    } catch (const std::system_error& error) {
        // Keeps the error code but names the full path, as the inner message knows only names
        // within the directory.
        throw std::system_error(error.code(), "cannot write " + path.string());
    }
}

std::optional<std::string> read_regular_file_at(int dir_fd, const std::string& name,
                                                size_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check then refuses;
    // O_NOFOLLOW makes a symbolic link fail here.
    const UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
        // The limit is inclusive: with max_bytes 4096, a file of 4096 bytes is returned and one of
        // 4097 is not.
        if (content.size() > max_bytes) return std::nullopt;  // it grew since fstat
    }
    return content;
}

}  // namespace velnor
