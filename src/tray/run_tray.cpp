#include "bridge/bridge.hpp"
#include "common/quit.hpp"
#include "panel/panel.hpp"
#include "service/service.hpp"
#include "tray/tray.hpp"
#include "tray/tray_host.hpp"
#include "tray_entry.hpp"

namespace velnor {
namespace {

// The program's side of the tray's host interface.
class BridgeTrayHost final : public TrayHost {
  public:
    explicit BridgeTrayHost(NFCBridge& bridge) : bridge_(bridge) {}
    // The tray keeps the program running: a panel in the browser needs no wait.
    void open_panel() override { show_panel(bridge_); }
    void stop_bridge() override { bridge_.stop(); }
    void request_quit() override { velnor::request_quit(); }
    bool quit_requested() override { return velnor::quit_requested(); }
    void set_quit_handler(std::function<void()> handler) override {
        velnor::set_quit_handler(std::move(handler));
    }
    void set_open_handler(std::function<void()> handler) override {
        set_panel_opener(PanelOpener::Tray, std::move(handler));
    }

  private:
    NFCBridge& bridge_;
};

}  // namespace

void run_tray(NFCBridge& bridge) {
    if (const TrayEntry entry = find_tray_entry()) {
        BridgeTrayHost host(bridge);
        if (entry(host)) return;
    }
    // No tray here (none on this desktop, or none in this build): the default mode.
    log_line(TRAY_FALLBACK_LINE);
    run_gui(bridge);
}

}  // namespace velnor
