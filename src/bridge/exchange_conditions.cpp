/*
 * Sorts each exchange with the service in a fixed order, reachability, then server errors, then
 * the token, and returns the log lines for what begins or ends with it. An exchange that fails at
 * one step returns there, so the later streaks are neither counted nor ended. The streaks persist
 * between calls and nothing here locks, so callers must serialise note().
 */
#include "bridge/exchange_conditions.hpp"

#include "common/log.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

bool ExchangeConditions::fail(Streak& streak, Clock::time_point now, Seconds span) {
    if (streak.failures++ == 0) streak.first = now;
    // With the default rules, failures at 0, 4 and 9 s stay silent; one at 12 s is said, later
    // ones are not.
    if (streak.said || streak.failures < rules_.min_failures || now - streak.first < span)
        return false;
    streak.said = true;
    return true;
}

bool ExchangeConditions::end(Streak& streak) {
    const bool said = streak.said;
    streak = {};
    return said;
}

std::vector<std::string> ExchangeConditions::note(const HttpResult& result, Clock::time_point now) {
    std::vector<std::string> lines;
    // An answer over the cap came from the service: it is reachable.
    const bool answered = result.ok() || result.outcome == HttpOutcome::TooLarge;
    if (!answered) {
        if (fail(unreachable_, now, rules_.min_span))
            lines.push_back("[Bridge] Service unreachable: " + log_text(result.error));
        return lines;  // says nothing of errors or of the token
    }
    if (end(unreachable_)) lines.push_back("[Bridge] Service reachable again");

    // The response is read only when ok(); 0 marks an answer over the cap.
    const long status = result.ok() ? result.response->status : 0;
    if (!result.ok() || status >= 500) {
        if (fail(errors_, now, rules_.min_span)) {
            lines.push_back(result.ok() ? "[Bridge] Service answers with errors (HTTP " +
                                              std::to_string(status) + ")"
                                        : "[Bridge] Service answers with errors (an answer over "
                                          "the 1 MiB cap)");
        }
        return lines;  // says nothing of the token
    }
    if (end(errors_)) lines.push_back("[Bridge] Service answers without errors again");

    if (status == 401 || status == 403) {
        if (fail(rejected_, now, rules_.rejection_span)) {
            lines.push_back("[Bridge] Token rejected (HTTP " + std::to_string(status) +
                            "): remove " + log_text(token_file_.string()) +
                            " and restart to register again");
        }
    } else if (status < 400) {
        // Other 4xx answers, such as 404, leave the rejection streak as it stands.
        if (end(rejected_)) lines.push_back("[Bridge] Token accepted again");
    }
    return lines;
}

}  // namespace velnor
