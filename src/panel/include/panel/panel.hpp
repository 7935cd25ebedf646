// The management panel run mode: the panel window (in its own process, so
// the main program carries no web engine) or the default browser.
#pragma once

#include <string>

namespace velnor {

class NFCBridge;
class RunMode;

// Shows the panel once, for a caller that keeps the program running itself
// (the tray): the window until it closes, or, where it cannot come up, the
// page opened in the default browser and at once returned, so that every
// "Open Velnor" opens it again.
enum class PanelShown { Window, Browser };

// Runs until the panel window closes, or, in the browser fallback, while the
// bridge runs or retries its registration and no quit was requested; there a
// later start opens the page in the browser again. Returns where the panel
// was shown.
PanelShown run_gui(NFCBridge& bridge, RunMode& run_mode);
// While the window is open, run_mode's window opener raises it.
PanelShown show_panel(NFCBridge& bridge, RunMode& run_mode);

// File name of the panel window's companion program, looked for in the
// directory of the running executable.
void set_panel_program(std::string file_name);

// The panel page: the server origin followed by "/management".
inline std::string panel_url(const std::string& server) {
    return server + "/management";
}

}  // namespace velnor
