#include "bridge/bridge.hpp"
#include "panel_internal.hpp"

namespace velnor {

void run_browser_fallback(NFCBridge& bridge, const std::string& reason) {
    log_line("[Bridge] Native window failed (" + reason + "), opening browser...");
    const std::string url = panel_url(bridge.settings().server);
    if (auto failure = open_in_browser(url)) {
        log_line("[Bridge] No browser could be started (" + *failure + "); the panel is at " + url);
    }
    while (bridge.running && !quit_requested()) wait_for_quit(std::chrono::seconds(1));
}

void run_gui(NFCBridge& bridge) {
    if (auto failure = run_panel_window(bridge)) run_browser_fallback(bridge, *failure);
}

}  // namespace velnor
