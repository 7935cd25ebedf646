// The state files' rules, the same on every system; opening the state
// directory and reading and replacing files in it is each system's own
// (state_dir_posix.cpp, state_dir_win32.cpp).
#include "service/state_files.hpp"

#include <random>
#include <span>
#include <stdexcept>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "service/settings.hpp"
#include "state_dir.hpp"

namespace velnor {
namespace {

std::string trim(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return std::string(text.substr(first, last - first + 1));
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

}  // namespace

std::filesystem::path checked_state_dir(const Settings& settings) {
    if (settings.home.empty() || !settings.home.is_absolute())
        throw std::runtime_error("no home directory");
    return settings.state_dir();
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
    replace_state_file(settings, TOKEN_FILE, token, StateFileAccess::UserOnly);
}

std::string _get_device_id(const Settings& settings) {
    if (auto content = read_state_file(settings, DEVICE_ID_FILE)) return trim(*content);
    std::string identity = new_uuid_v4();
    try {
        replace_state_file(settings, DEVICE_ID_FILE, identity, StateFileAccess::Readable);
    } catch (const std::exception&) {
        // Used all the same; the next report makes another.
    }
    return identity;
}

}  // namespace velnor
