// Commands for a running development service, sent to its control API over
// HTTPS and verified against the service's own CA.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace velnor::dev {

struct Target {
    int port = 8443;
    std::filesystem::path ca_file;
};

// Marks a scan pending for the bridge with that token, or for every bridge
// when token is none. Returns the process's exit status.
int request_scan(const Target& target, const std::optional<std::string>& token, std::ostream& out,
                 std::ostream& err);

// Prints every bridge with the UIDs it uploaded, in the order received.
int list_uids(const Target& target, std::ostream& out, std::ostream& err);

}  // namespace velnor::dev
