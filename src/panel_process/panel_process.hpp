// The panel process's set-up: the application object, the program's
// requests to close or raise the window, and the logging rules, around one
// panel window.
#pragma once

#include "panel/companion.hpp"
#include "service/settings.hpp"

namespace velnor {

// Runs the companion: the window until it closes (0), or a report of why it
// cannot come up (COMPANION_FAILED_STATUS), through the link to the program.
// argv0 names the program to Qt.
int run_panel_process(const char* argv0, const Settings& settings, CompanionLink& link);

}  // namespace velnor
