// Where a program of ours may load libraries from, set first thing in its
// main (library_search_posix.cpp, library_search_win32.cpp).
#pragma once

namespace velnor {

// On Windows, libraries loaded later by name (a delay-loaded or a shell one)
// come from System32 alone, never from the program's or the current
// directory. The POSIX loader's search path is fixed at start (no run path
// of ours), so there it does nothing.
void restrict_library_search();

}  // namespace velnor
