// Where this build's tray comes from: a module loaded beside the program,
// compiled in, or none.
#pragma once

#include "tray/tray_host.hpp"

namespace velnor {

// The tray's entry, or none when this build or system has no tray.
TrayEntry find_tray_entry();

}  // namespace velnor
