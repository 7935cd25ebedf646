// Pieces of the panel run mode shared by the main program's launcher, the
// browser fallback and the tray.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/outcome.hpp"
#include "common/run_mode.hpp"
#include "panel/panel.hpp"

namespace velnor {

// Shows the panel window in its companion process until it closes. Done
// when the window ran (or a quit was requested), else failed with why it
// could not come up. While it shows, run_mode's window opener raises it.
Outcome run_panel_window(RunMode& run_mode);

// Opens url in the default browser; failed with why not.
Outcome open_in_browser(const std::string& url);

}  // namespace velnor
