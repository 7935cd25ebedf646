#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "service/service.hpp"

namespace velnor {
namespace {

// A state file larger than this is not one the bridge wrote.
constexpr off_t MAX_STATE_FILE_BYTES = 64 * 1024;
constexpr std::size_t TEMP_SUFFIX_LENGTH = 6;  // "token.XXXXXX", as mkstemp names them
constexpr std::string_view TEMP_SUFFIX_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct DirStream {
    DIR* dir;
    ~DirStream() {
        if (dir) ::closedir(dir);
    }
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The state directory only as its place allows: inside an absolute home that
// exists, never relative to the working directory.
std::filesystem::path checked_state_dir(const Settings& settings) {
    if (settings.home.empty() || !settings.home.is_absolute())
        throw std::runtime_error("no home directory");
    return settings.state_dir();
}

// Opens the state directory itself (a symlink in its place is refused) and
// accepts it only when it is a directory of the running user; wider access
// than the user's own is taken away. Returns -1 with errno ENOENT when it is
// missing; throws when it is there but not ours.
FileDescriptor open_state_dir(const std::filesystem::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The file's content when it is a regular file of sane size inside a
// usable state directory; none otherwise. Opening never blocks (a FIFO in
// the file's place) and never follows a symlink.
std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const FileDescriptor dir(open_state_dir(checked_state_dir(settings)));
        if (dir.get() < 0) return std::nullopt;
        const FileDescriptor fd(
            ::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return std::nullopt;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > MAX_STATE_FILE_BYTES) {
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
            // It may have grown since fstat.
            if (content.size() > static_cast<size_t>(MAX_STATE_FILE_BYTES)) return std::nullopt;
        }
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_temp_name(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 1 + TEMP_SUFFIX_LENGTH) return false;
    if (entry.substr(0, name.size()) != name || entry[name.size()] != '.') return false;
    return entry.substr(name.size() + 1).find_first_not_of(TEMP_SUFFIX_CHARS) ==
           std::string_view::npos;
}

// Temporary files of this name left by a writer that died before its rename.
void remove_leftovers(int dir_fd, std::string_view name) {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DirStream listing{::fdopendir(listing_fd)};
    if (!listing.dir) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing.dir)) {
        if (is_temp_name(entry->d_name, name)) ::unlinkat(dir_fd, entry->d_name, 0);
    }
}

// A temporary file beside the target, created exclusively, never through a
// symlink. Its name goes to `temp`.
FileDescriptor create_temp(int dir_fd, const std::string& name, mode_t mode, std::string& temp) {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, TEMP_SUFFIX_CHARS.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = name + ".";
        for (std::size_t i = 0; i < TEMP_SUFFIX_LENGTH; ++i)
            temp.push_back(TEMP_SUFFIX_CHARS[pick(random)]);
        FileDescriptor fd(::openat(dir_fd, temp.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return FileDescriptor(-1);
}

// Writes to a temporary file beside the target and renames it over the
// target, so readers see the old content or the new, never a torn file.
void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        mode_t mode) {
    const std::filesystem::path dir_path = checked_state_dir(settings);
    const std::string target = (dir_path / name).string();
    // Only the directory itself: a home that does not exist is not made.
    if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("cannot create " + dir_path.string());
    const FileDescriptor dir(open_state_dir(dir_path));
    if (dir.get() < 0) throw_errno("cannot open " + dir_path.string());
    remove_leftovers(dir.get(), name);

    std::string temp;
    FileDescriptor fd(create_temp(dir.get(), name, mode, temp));
    if (fd.get() < 0) throw_errno("cannot write " + target);
    bool renamed = false;
    struct TempGuard {
        int dir;
        const std::string& name;
        const bool& renamed;
        ~TempGuard() {
            if (!renamed) ::unlinkat(dir, name.c_str(), 0);
        }
    } guard{dir.get(), temp, renamed};

    // The umask may have narrowed the mode given at creation.
    if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot write " + target);
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + target);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw_errno("cannot write " + target);
    if (::close(fd.release()) != 0) throw_errno("cannot write " + target);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name) != 0)
        throw_errno("cannot write " + target);
    renamed = true;
    // The rename itself reaches the disk with the directory.
    ::fsync(dir.get());
}

}  // namespace

std::string trim(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> load_token(const Settings& settings) {
    auto content = read_state_file(settings, TOKEN_FILE);
    if (!content) return std::nullopt;
    std::string token = trim(*content);
    // It would go into a request header as it is.
    if (holds_control_character(token)) return std::nullopt;
    return token;
}

void save_token(const Settings& settings, const std::string& token) {
    replace_state_file(settings, TOKEN_FILE, token, 0600);
}

std::string new_uuid_v4() {
    std::random_device random;
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        const auto word = random();
        for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string _get_device_id(const Settings& settings) {
    if (auto content = read_state_file(settings, DEVICE_ID_FILE)) return trim(*content);
    std::string identity = new_uuid_v4();
    try {
        replace_state_file(settings, DEVICE_ID_FILE, identity, 0644);
    } catch (const std::exception&) {
        // Used all the same; the next report makes another.
    }
    return identity;
}

}  // namespace velnor
