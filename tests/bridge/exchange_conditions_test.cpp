// The condition lines on a fake clock: each begins only once it has held,
// ends with the first exchange that shows it over, and says what it is.
#include "bridge/exchange_conditions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// One step of a case: at second `at` the result is noted, and `lines` is what that one call must
// return. An empty list therefore asserts silence and does not skip the step.
struct Exchange {
    double at;  // seconds since the start
    HttpResult result;
    std::vector<std::string> lines;
};

HttpResult status(long code) {
    return HttpResult::answered({code, "{}"});
}
HttpResult down() {
    return HttpResult::failed(HttpOutcome::Connect, "Couldn't connect to server");
}
HttpResult late() {
    return HttpResult::failed(HttpOutcome::Timeout, "Timeout was reached");
}
// Built with failed() like an outage, yet the conditions must count it as an answer: in the last
// case it ends the unreachable condition at 11 s and starts a run of errors of its own.
HttpResult huge() {
    return HttpResult::failed(HttpOutcome::TooLarge, "the answer is over 1048576 bytes");
}

const std::string UNREACHABLE = "[Bridge] Service unreachable: Couldn't connect to server";
const std::string REACHABLE = "[Bridge] Service reachable again";
const std::string REJECTED =
    "[Bridge] Token rejected (HTTP 401): remove /home/u/.velnor/token and restart to register "
    "again";
const std::string ACCEPTED = "[Bridge] Token accepted again";
const std::string ERRORS_502 = "[Bridge] Service answers with errors (HTTP 502)";
const std::string ERRORS_OVER_CAP =
    "[Bridge] Service answers with errors (an answer over the 1 MiB cap)";
const std::string NO_ERRORS = "[Bridge] Service answers without errors again";

TEST(ExchangeConditions, EachBeginsOnlyOnceItHasHeldAndEndsWithTheFirstSuccess) {
    struct Case {
        std::string name;
        std::vector<Exchange> exchanges;
    };
    // The times sit on the limits. Failures at 0, 1 and 2 s are three, but span 2 s; the one at 10
    // s makes the span 10 - 0 = 10 s and brings the line. Failures at 0 and 20 s span enough but
    // are two, so the line waits for the third at 21 s. The 401s need 60 - 0 = 60 s; after the 200
    // at 30 s the run starts again at 61 s, so at 63 s it is 2 s old.
    const Case cases[] = {
        {"answers alternating between late and on time say nothing",
         {{0, late(), {}},
          {5.5, status(200), {}},
          {6, late(), {}},
          {11.5, status(200), {}},
          {12, late(), {}},
          {17.5, status(200), {}}}},
        {"three failures within 10 s are not yet a condition",
         {{0, down(), {}},
          {1, down(), {}},
          {2, down(), {}},
          {10, down(), {UNREACHABLE}},
          {11, down(), {}},
          {12, status(200), {REACHABLE}}}},
        {"10 s of failures need three of them",
         {{0, down(), {}}, {20, down(), {}}, {21, down(), {UNREACHABLE}}}},
        {"a single 401 says nothing; a minute of them does",
         {{0, status(401), {}},
          {30, status(401), {}},
          {59, status(401), {}},
          {60, status(401), {REJECTED}},
          {61, status(401), {}},
          {62, status(200), {ACCEPTED}}}},
        {"an accepted token restarts the minute",
         {{0, status(401), {}},
          {30, status(200), {}},
          {61, status(401), {}},
          {62, status(401), {}},
          {63, status(401), {}}}},
        {"server errors and outages say nothing of the token",
         {{0, status(401), {}},
          {20, status(503), {}},
          {30, down(), {}},
          {40, status(401), {}},
          {60, status(401), {REJECTED}}}},
        {"server errors are a condition of their own",
         {{0, status(502), {}},
          {5, status(502), {}},
          {10, status(502), {ERRORS_502}},
          {11, status(502), {}},
          {12, status(404), {NO_ERRORS}}}},
        {"an answer over the cap is an answer, not an outage",
         {{0, down(), {}},
          {5, down(), {}},
          {10, down(), {UNREACHABLE}},
          {11, huge(), {REACHABLE}},
          {15, huge(), {}},
          {21, huge(), {ERRORS_OVER_CAP}},
          {22, status(200), {NO_ERRORS}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so no run of failures carries over. The times in the table are
        // written for the default limits given by the empty braces.
        ExchangeConditions conditions({}, "/home/u/.velnor/token");
        // An hour past the clock's zero, so second 0 of a case differs from a default-constructed
        // time point.
        const auto start = ExchangeConditions::Clock::time_point{} + 1h;
        for (const auto& exchange : c.exchanges) {
            SCOPED_TRACE(exchange.at);
            // Seconds takes fractions such as 5.5; the cast brings them to the clock's own tick
            // before they are added to the start.
            const auto at = start + std::chrono::duration_cast<ExchangeConditions::Clock::duration>(
                                        Seconds(exchange.at));
            // The calls build on each other: the object keeps the running conditions between them,
            // so the exchanges must be noted in order of time.
            EXPECT_THAT(conditions.note(exchange.result, at), ElementsAreArray(exchange.lines));
        }
    }
}

}  // namespace
}  // namespace velnor
