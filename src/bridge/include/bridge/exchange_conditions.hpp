// The link to the service as the log tells it: a condition (unreachable,
// answering with errors, the token rejected) gets one line when it has
// held for a while and one when it ends, never one per exchange, so that a
// single late answer or a single 401 from a proxy says nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

struct ConditionRules {
    // Unreachable or answering with errors: this many failed exchanges in a
    // row, spanning at least min_span.
    int min_failures = 3;
    Seconds min_span{10};
    // The token rejected by every exchange that answered, for this long.
    Seconds rejection_span{60};
};

class ExchangeConditions {
  public:
    using Clock = std::chrono::steady_clock;

    ExchangeConditions(ConditionRules rules, std::filesystem::path token_file)
        : rules_(rules), token_file_(std::move(token_file)) {}

    // The lines this exchange, made at now, begins or ends.
    std::vector<std::string> note(const HttpResult& result, Clock::time_point now);

  private:
    struct Streak {
        int failures = 0;
        Clock::time_point first{};
        bool said = false;
    };
    // Counts a failure; true when the condition begins with it.
    bool fail(Streak& streak, Clock::time_point now, Seconds span);
    // The condition ended; true when it had been said.
    static bool end(Streak& streak);

    const ConditionRules rules_;
    const std::filesystem::path token_file_;
    Streak unreachable_, errors_, rejected_;
};

}  // namespace velnor
