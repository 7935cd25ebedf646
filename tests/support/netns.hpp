// Gives the test process a network namespace of its own, with only a
// loopback interface, so the fixed port the end-to-end programs are built
// against is private to this process and nothing listens beyond it. An
// ordinary user gets it inside a user namespace that keeps the user's IDs.
#pragma once

namespace velnor::testing {

// Call from the main thread before any other thread exists (a user namespace
// is made only by a single-threaded process). Returns false (and changes
// nothing) where namespaces are not permitted.
bool isolate_network();

}  // namespace velnor::testing
