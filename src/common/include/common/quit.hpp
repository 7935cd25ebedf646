// The process's one quit request: a signal, the tray's "Quit" or a closed
// panel ends the current run mode through it. Safe from any thread (not
// from a signal handler).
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

}  // namespace velnor
