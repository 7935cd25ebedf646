// The bridge's token: the stored one, else one from registering, and what a
// registration answer yields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/settings.hpp"

namespace velnor {

// What obtaining the token came to.
struct TokenOutcome {
    std::optional<std::string> token;  // the token to use (maybe empty, as issued); none: failed
    // Without a token: whether the failure may pass by itself (any failure
    // on the way: no transport to send with, no connection, time-out, TLS
    // handshake, an answer over the cap, no resources to send; or HTTP
    // 5xx), so that trying again later makes sense, or it will not: the
    // service's answer was a no, or the token it issued cannot be saved.
    bool may_pass = false;
};
// The stored token, else a new one from registering; it never fails to its
// caller (failures are logged).
TokenOutcome obtain_token(const Settings& settings);

// What a registration answer yields: a token (maybe empty), nothing (an
// object without "token"), or a failure.
struct RegistrationAnswer {
    std::optional<std::string> token;
    std::string name;                    // "name" member as log text, empty when absent
    std::optional<std::string> failure;  // set: why the answer is unusable, for the log line
};
RegistrationAnswer parse_registration_answer(std::string_view body);

}  // namespace velnor
