#include "bridge/bridge.hpp"
#include "panel_internal.hpp"

namespace velnor {

PanelShown show_panel(NFCBridge& bridge) {
    const Outcome window = run_panel_window(bridge);
    if (window.ok()) return PanelShown::Window;
    // The reason may name a path of this installation: one log line, whatever it holds.
    log_line("[Bridge] Native window failed (" + log_text(window.reason()) +
             "), opening browser...");
    const std::string url = panel_url(bridge.settings().server);
    if (const Outcome browser = open_in_browser(url); !browser.ok()) {
        log_line("[Bridge] No browser could be started (" + log_text(browser.reason()) +
                 "); the panel is at " + url);
    }
    return PanelShown::Browser;
}

void run_gui(NFCBridge& bridge) {
    if (show_panel(bridge) == PanelShown::Window) return;
    // The page in the browser is served while the bridge runs.
    while (bridge.running && !quit_requested()) wait_for_quit(std::chrono::seconds(1));
}

}  // namespace velnor
