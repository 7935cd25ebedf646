// The panel process's set-up: the application object, the end-of-run
// signals and the logging rules, around one panel window.
#pragma once

#include <functional>
#include <string>

#include "service/service.hpp"

namespace velnor {

// Runs the companion: the window until it closes (0), or a report of why it
// cannot come up (COMPANION_FAILED_STATUS). argv0 names the program to Qt.
int run_panel_process(const char* argv0, const Settings& settings,
                      const std::function<void(const std::string&)>& report_failure);

}  // namespace velnor
