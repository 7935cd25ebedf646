#include "bridge/bridge.hpp"
#include "common/log.hpp"
#include "common/run_mode.hpp"
#include "panel/panel.hpp"
#include "tray/tray.hpp"
#include "tray/tray_host.hpp"
#include "tray_entry.hpp"

namespace velnor {
namespace {

// The program's side of the tray's host interface.
class BridgeTrayHost final : public TrayHost {
  public:
    BridgeTrayHost(NFCBridge& bridge, RunMode& run_mode) : bridge_(bridge), run_mode_(run_mode) {}
    // The tray keeps the program running: a panel in the browser needs no wait.
    void open_panel() override { show_panel(bridge_, run_mode_); }
    void run_gui_instead() override {
        log_line(TRAY_FALLBACK_LINE);
        run_gui(bridge_, run_mode_);
    }
    bool raise_panel() override { return run_mode_.raise_window(); }
    void stop_bridge() override { bridge_.stop(); }
    void request_quit() override { run_mode_.request_quit("the menu's Quit"); }
    bool quit_requested() override { return run_mode_.quit_requested(); }
    void set_quit_handler(std::function<void()> handler) override {
        quit_handler_.reset();
        if (handler) quit_handler_ = run_mode_.on_quit(std::move(handler));
    }
    void set_open_handler(std::function<void()> handler) override {
        open_handler_.reset();
        if (handler) {
            open_handler_ =
                run_mode_.add_opener(RunMode::Opener::Mode, [handler = std::move(handler)] {
                    handler();
                    return true;
                });
        }
    }

  private:
    NFCBridge& bridge_;
    RunMode& run_mode_;
    // Before run_mode_'s users go: the handlers of a module that has returned.
    RunMode::Registration quit_handler_;
    RunMode::Registration open_handler_;
};

}  // namespace

void run_tray(NFCBridge& bridge, RunMode& run_mode) {
    if (!build_has_tray()) {
        run_gui(bridge, run_mode);
        return;
    }
    BridgeTrayHost host(bridge, run_mode);
    if (const TrayEntry entry = find_tray_entry(); entry && entry(host)) return;
    // No tray on this desktop (or the module missing): the default mode, said so.
    host.run_gui_instead();
}

}  // namespace velnor
