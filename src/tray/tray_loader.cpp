#include <dlfcn.h>

#include "bridge/bridge.hpp"
#include "common/quit.hpp"
#include "common/self_path.hpp"
#include "panel/panel.hpp"
#include "service/service.hpp"
#include "tray/tray.hpp"
#include "tray/tray_host.hpp"

namespace velnor {
namespace {

// The program's side of the tray module's host interface.
class BridgeTrayHost final : public TrayHost {
  public:
    explicit BridgeTrayHost(NFCBridge& bridge) : bridge_(bridge) {}
    void open_panel() override { run_gui(bridge_); }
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

// The tray lives in a module beside the program, loaded only for --tray:
// Qt is then mapped into the process only when the tray is wanted. Never
// closed: Qt keeps threads and handlers of its own.
TrayEntry load_tray_module() {
    const auto module_path = find_companion(TRAY_MODULE_FILE, COMPANION_DIR);
    if (!module_path) return nullptr;
    void* module = dlopen(module_path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<TrayEntry>(dlsym(module, TRAY_ENTRY_NAME));
}

}  // namespace

void run_tray(NFCBridge& bridge) {
    if (const TrayEntry entry = load_tray_module()) {
        BridgeTrayHost host(bridge);
        if (entry(host)) return;
    }
    // No tray here (none on this desktop, or no module): the default mode.
    log_line(TRAY_FALLBACK_LINE);
    run_gui(bridge);
}

}  // namespace velnor
