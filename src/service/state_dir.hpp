// Where the state files meet the system: opening the state directory,
// reading a file in it, replacing one. One implementation per system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/settings.hpp"

namespace velnor {

// A state file larger than this is not one the bridge wrote.
inline constexpr size_t MAX_STATE_FILE_BYTES = 64 * 1024;

enum class StateFileAccess {
    UserOnly,  // the token: nobody but the user reads it
    Readable,  // the device id
};

// The state directory only as its place allows: inside an absolute home,
// never relative to the working directory. Throws std::runtime_error.
std::filesystem::path checked_state_dir(const Settings& settings);

// The file's content when it is a regular file (no link, no device) of at
// most MAX_STATE_FILE_BYTES inside a state directory that is the running
// user's; none otherwise.
std::optional<std::string> read_state_file(const Settings& settings, const char* name);

// Replaced whole and atomically inside the state directory, which is made
// (only it, never the home) and restricted to the user first. Throws
// std::system_error / std::runtime_error.
void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        StateFileAccess access);

}  // namespace velnor
