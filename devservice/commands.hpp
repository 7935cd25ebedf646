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

// Which bridges a scan is asked of: the one seen last (the developer's own,
// not every bridge that ever registered here), every one, or one by token.
struct ScanTarget {
    enum class Kind { Latest, All, Token } kind = Kind::Latest;
    std::string token;  // for Kind::Token
};

// Marks a scan pending for those bridges. Returns the process's exit status.
int request_scan(const Target& target, const ScanTarget& which, std::ostream& out,
                 std::ostream& err);

// Prints every bridge with the UIDs it uploaded, in the order received.
int list_uids(const Target& target, std::ostream& out, std::ostream& err);

}  // namespace velnor::dev
