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

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // e.g. EISDIR
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

void ensure_state_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("cannot create " + dir.string());
}

// Writes to a temporary file beside the target and renames it over the
// target, so readers see the old content or the new, never a torn file.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    ensure_state_dir(path.parent_path());
    std::string temp = path.string() + ".XXXXXX";
    FileDescriptor fd(::mkstemp(temp.data()));
    if (fd.get() < 0) throw_errno("cannot write " + path.string());
    bool renamed = false;
    struct TempGuard {
        const std::string& name;
        const bool& renamed;
        ~TempGuard() {
            if (!renamed) ::unlink(name.c_str());
        }
    } guard{temp, renamed};

    if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot write " + path.string());
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + path.string());
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw_errno("cannot write " + path.string());
    if (::close(fd.release()) != 0) throw_errno("cannot write " + path.string());
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot write " + path.string());
    renamed = true;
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
    auto content = read_whole_file(settings.state_dir() / TOKEN_FILE);
    if (!content) return std::nullopt;
    return trim(*content);
}

void save_token(const Settings& settings, const std::string& token) {
    replace_file(settings.state_dir() / TOKEN_FILE, token, 0600);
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
    const auto path = settings.state_dir() / DEVICE_ID_FILE;
    if (auto content = read_whole_file(path)) return trim(*content);
    std::string identity = new_uuid_v4();
    try {
        replace_file(path, identity, 0644);
    } catch (const std::exception&) {
        // Used all the same; the next report makes another.
    }
    return identity;
}

}  // namespace velnor
