// Gives the test process a network namespace of its own, with only a
// loopback interface, so the fixed port the end-to-end programs are built
// against is private to this process and nothing listens beyond it.
#pragma once

namespace velnor::testing {

// Call from the main thread before any other thread or child exists.
// Returns false (and changes nothing) where namespaces are not permitted.
bool isolate_network();

}  // namespace velnor::testing
