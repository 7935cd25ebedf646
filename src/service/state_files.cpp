#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <span>
#include <system_error>
#include <utility>

#include "common/file_replace.hpp"
#include "common/hex.hpp"
#include "common/unique_fd.hpp"
#include "service/service.hpp"

namespace velnor {
namespace {

// A state file larger than this is not one the bridge wrote.
constexpr size_t MAX_STATE_FILE_BYTES = 64 * 1024;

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

// The file's content when it is a regular file of sane size inside a
// usable state directory; none otherwise. Opening never blocks (a FIFO in
// the file's place) and never follows a symlink.
std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const UniqueFd dir(open_state_dir(checked_state_dir(settings)));
        if (!dir) return std::nullopt;
        return read_regular_file_at(dir.get(), name, MAX_STATE_FILE_BYTES);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Replaced whole and atomically, inside a state directory checked as above.
void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        mode_t mode) {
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
    std::uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        const auto word = random();
        for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::span<const std::uint8_t> all(bytes);
    return hex_text(all.subspan(0, 4), '\0', HexCase::Lower) + "-" +
           hex_text(all.subspan(4, 2), '\0', HexCase::Lower) + "-" +
           hex_text(all.subspan(6, 2), '\0', HexCase::Lower) + "-" +
           hex_text(all.subspan(8, 2), '\0', HexCase::Lower) + "-" +
           hex_text(all.subspan(10, 6), '\0', HexCase::Lower);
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
