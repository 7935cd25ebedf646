// The run mode's requests from outside: the process's one quit request (a
// signal, the tray's "Quit" or a closed panel end the current run mode
// through it), and a later start's request to show the panel. Safe from any
// thread (not from a signal handler).
#pragma once

#include <chrono>
#include <functional>

namespace velnor {

// Marks the quit as requested, wakes every waiter and runs the handler.
void request_quit();
bool quit_requested();
// Called by request_quit(), e.g. to leave an event loop; empty to clear.
void set_quit_handler(std::function<void()> handler);
// true once a quit was requested; waits at most timeout for one.
bool wait_for_quit(std::chrono::milliseconds timeout);

// Who can show the panel when another start asks for it: an open panel
// window raises itself, else the tray opens one. Each sets and clears (with
// an empty function) its own.
enum class PanelOpener { Window, Tray };
void set_panel_opener(PanelOpener which, std::function<void()> opener);
// Shows the panel through the window, else the tray; false when neither is there.
bool request_open_panel();

}  // namespace velnor
