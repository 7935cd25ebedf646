// The command line between the main program and the panel window's
// companion process.
#pragma once

namespace velnor {

// The companion writes why its window could not come up to this descriptor
// and ends with COMPANION_FAILED_STATUS; it writes nothing when the window
// was shown and then closed (status 0).
inline constexpr const char* REPORT_FD_OPTION = "--report-fd";
// The companion ends when this process (its parent) is gone.
inline constexpr const char* PARENT_PID_OPTION = "--parent-pid";
inline constexpr int COMPANION_REPORT_FD = 3;
inline constexpr int COMPANION_FAILED_STATUS = 3;

}  // namespace velnor
