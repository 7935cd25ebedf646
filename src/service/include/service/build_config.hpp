// The settings compiled into this executable: the service origin, the trust
// anchors and the default pacing, with the user's home directory.
#pragma once

#include "service/settings.hpp"

namespace velnor {

Settings compiled_settings();

// File name of the panel window's companion program, installed beside this one.
std::string compiled_panel_program();

// The program's version, as its packages carry it.
std::string compiled_version();

}  // namespace velnor
