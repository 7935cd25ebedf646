// The name a thread of ours shows to the system's tools (top -H, a
// debugger, Process Explorer, the bench's per-thread figures), so that a
// busy or stuck thread says which of ours it is.
#pragma once

namespace velnor {

// Names the calling thread; at most 15 characters are kept (Linux's limit).
// A name the system does not take is no failure: the thread runs on unnamed.
void name_this_thread(const char* name) noexcept;

}  // namespace velnor
