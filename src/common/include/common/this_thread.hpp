// What a thread of ours tells the system about itself.
#pragma once

namespace velnor {

// The name it shows to the system's tools (top -H, a debugger, Process
// Explorer, the bench's per-thread figures), so that a busy or stuck thread
// says which of ours it is. At most 15 characters are kept (Linux's limit).
// A name the system does not take is no failure: the thread runs unnamed.
void name_this_thread(const char* name) noexcept;

// For a thread that wakes on an interval and has no one waiting on it at
// the millisecond (the scan poll, the reader watch): its wake-ups do not
// preempt the thread running. An answer written in parts by a program on
// the same processor (a local service, a proxy) is then read whole, rather
// than the poll waking once for each part. Where the system has no such
// class, nothing changes.
void make_this_thread_background() noexcept;

}  // namespace velnor
