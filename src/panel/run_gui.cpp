#include "bridge/bridge.hpp"
#include "common/log.hpp"
#include "panel_internal.hpp"

namespace velnor {

PanelShown show_panel(NFCBridge& bridge, RunMode& run_mode) {
    const Outcome window = run_panel_window(run_mode);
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

PanelShown run_gui(NFCBridge& bridge, RunMode& run_mode) {
    if (show_panel(bridge, run_mode) == PanelShown::Window) return PanelShown::Window;
    // The page in the browser is served while the bridge runs, or will run
    // once a pending registration retry succeeds; a later start opens it again.
    const std::string url = panel_url(bridge.settings().server);
    const RunMode::Registration opener =
        run_mode.add_opener(RunMode::Opener::Mode, [&url] { return open_in_browser(url).ok(); });
    // Asleep until the quit, or until the bridge stops for good.
    bridge.on_state_change([&run_mode] { run_mode.notify(); });
    run_mode.wait_for_quit_or(
        [&bridge] { return !bridge.is_running() && !bridge.is_retrying_registration(); });
    bridge.on_state_change({});
    return PanelShown::Browser;
}

}  // namespace velnor
