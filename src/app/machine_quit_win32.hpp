// Windows: the quit request an administrator gives every running bridge on
// the machine at once, in every session, with no window needed: the value
// StopBridges under HKLM\Software\Velnor (the installers' key, which only
// administrators may write). The uninstallers set it before the program's
// files go, so that each bridge ends as on Ctrl+C and sends its last report.
#pragma once

#include "common/run_mode.hpp"

namespace velnor {

// Watches the key on a thread of its own; the value there (now or later)
// becomes run_mode's quit request. No key (a bridge not installed), no
// watch. run_mode lives until the process ends.
void watch_machine_quit_request(RunMode& run_mode);

}  // namespace velnor
