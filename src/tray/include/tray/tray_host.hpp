// What the program hands the tray module. The module reaches the program
// only through this interface, never through the program's own symbols.
#pragma once

#include <functional>

namespace velnor {

class TrayHost {
  public:
    virtual ~TrayHost() = default;

    // Shows the panel ("Open Velnor"): returns when its window closes, or at
    // once when the page went to the default browser.
    virtual void open_panel() = 0;
    // For want of a tray: says so and runs the default mode's panel, which
    // returns when its window closes, or in the browser fallback when the
    // bridge stops or a quit is requested.
    virtual void run_gui_instead() = 0;
    // Brings the panel window that open_panel() showed to the front; false
    // when none is open yet.
    virtual bool raise_panel() = 0;
    // The bridge's stop: its last status report ("Quit").
    virtual void stop_bridge() = 0;
    // Ends every run mode; quit_requested() tells whether that happened.
    virtual void request_quit() = 0;
    virtual bool quit_requested() = 0;
    // How the module leaves its event loop when a quit comes from elsewhere
    // (a signal); called on any thread. Empty clears it; once cleared, it is
    // no longer running and never called again.
    virtual void set_quit_handler(std::function<void()> handler) = 0;
    // How the module shows the panel when another start of the program asks
    // for it; called on any thread. Empty clears it, as above.
    virtual void set_open_handler(std::function<void()> handler) = 0;
};

// The module's entry. Returns true when the run mode ran (a tray until
// "Quit" or a quit request, or the panel mode for want of a tray, which a
// tray that comes late takes over), false when this system can have no
// tray, or the tray went away, so that the program runs the panel mode
// instead.
using TrayEntry = bool (*)(TrayHost& host);
inline constexpr const char* TRAY_ENTRY_NAME = "velnor_run_tray";

}  // namespace velnor
