// Where this build's tray comes from: a module loaded beside the program,
// compiled in, or none.
#pragma once

#include "tray/tray_host.hpp"

namespace velnor {

// Whether this build has a tray at all. One without runs --tray exactly
// like the default mode: there is no tray to miss, nor one to mention.
bool build_has_tray();

// The tray's entry, or none when this system has no tray for this build.
TrayEntry find_tray_entry();

}  // namespace velnor
