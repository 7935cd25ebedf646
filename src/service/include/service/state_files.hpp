// The state files under ~/.velnor: the token and the device id. They live in
// the state directory only when it is a directory of the running user;
// otherwise nothing is read from it or written into it.
#pragma once

#include <optional>
#include <string>

#include "service/settings.hpp"

namespace velnor {

inline constexpr const char* TOKEN_FILE = "token";
inline constexpr const char* DEVICE_ID_FILE = "device_id";

// None also for a token holding a control character.
std::optional<std::string> load_token(const Settings& settings);
// Atomic replace; throws std::system_error / std::runtime_error on failure.
void save_token(const Settings& settings, const std::string& token);
// The device id kept in its file; a new random UUID (version 4) when there
// is none, stored when it can be, and used all the same when it cannot.
std::string _get_device_id(const Settings& settings);

}  // namespace velnor
