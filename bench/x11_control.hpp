// Drives a program's windows as a user would, for the tray memory scenario:
// a left click on its tray icon, and the window manager's close request.
#pragma once

#include <sys/types.h>

#include <string>

namespace velnor::bench {

// Viewable windows that pid made (by _NET_WM_PID), anywhere in the tree.
int count_windows(pid_t pid);
// A left click in the middle of pid's first viewable window that lies inside
// another program's window (a tray icon sits in the tray's window). Returns
// what it clicked, or an empty text when there was no such window.
std::string click_embedded_window(pid_t pid);
// Asks every top-level window of pid that takes WM_DELETE_WINDOW to close,
// as a window manager's close button does. Returns how many were asked.
int close_top_level_windows(pid_t pid);

}  // namespace velnor::bench
