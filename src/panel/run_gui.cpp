#include "bridge/bridge.hpp"
#include "panel_internal.hpp"

namespace velnor {

PanelShown show_panel(NFCBridge& bridge) {
    const auto failure = run_panel_window(bridge);
    if (!failure) return PanelShown::Window;
    // The reason may name a path of this installation: one log line, whatever it holds.
    log_line("[Bridge] Native window failed (" + log_text(*failure) + "), opening browser...");
    const std::string url = panel_url(bridge.settings().server);
    if (auto not_opened = open_in_browser(url)) {
        log_line("[Bridge] No browser could be started (" + log_text(*not_opened) +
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
