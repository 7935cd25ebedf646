// The read pool against stand-in reads that end when the test says: how
// many run at once, which calls wait or fail at once, and that every call
// ends in exactly one result.

#include "reader/read_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPool::Clock;

// Reads that wait for the tag, until their time is up (unless they ignore
// it, as a read stuck in PC/SC would) or stop is asked for; and the results
// in their order, U for a UID and F for a failure.
class FakeReads {
  public:
    ReadPool::Read read(bool keeps_deadline) {
        return [this, keeps_deadline](Clock::duration left,
                                      std::stop_token stop) -> std::optional<std::string> {
            std::unique_lock lock(mutex_);
            ++started_;
            most_at_once_ = std::max(most_at_once_, ++running_);
            changed_.notify_all();
            const auto tag_here = [this] { return tag_; };
            const bool got = keeps_deadline
                                 ? changed_.wait_until(lock, stop, Clock::now() + left, tag_here)
                                 : changed_.wait(lock, stop, tag_here);
            --running_;
            if (got) return "04-A2-2B-1C";
            return std::nullopt;
        };
    }
    ReadPool::Result result() {
        return [this](const std::optional<std::string>& uid) {
            std::lock_guard lock(mutex_);
            results_ += uid ? 'U' : 'F';
            changed_.notify_all();
        };
    }
    void put_tag() {
        std::lock_guard lock(mutex_);
        tag_ = true;
        changed_.notify_all();
    }
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return started_ >= count; });
    }
    bool wait_results(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return results_.size() >= count; });
    }
    std::string results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::size_t most_at_once() {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool tag_ = false;
    std::size_t started_ = 0, running_ = 0, most_at_once_ = 0;
    std::string results_;
};

struct Step {
    enum { CALL, READS_STARTED, RESULTS, TAG, STOP } what;
    std::size_t count = 0;
};

struct PoolCase {
    const char* label;
    ReadPool::Limits limits;
    bool reads_keep_deadline;
    std::vector<Step> steps;
    std::string results;  // all of them, in their order, once the pool is gone
};
// Named by its label in test names and failure lines, not by its bytes.
void PrintTo(const PoolCase& c, std::ostream* out) {
    *out << c.label;
}

// A deadline no step waits for, and one that passes within a case. A case
// whose first call must reach a reader before its deadline gives it time for
// that on a loaded machine.
constexpr Clock::duration NEVER = std::chrono::hours(1);
constexpr Clock::duration SOON = std::chrono::seconds(1);
constexpr Clock::duration AFTER_THE_FIRST_READ_STARTED = std::chrono::seconds(5);

class ReadPoolCases : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ReadPoolCases, EveryCallEndsInOneResult) {
    const auto& c = GetParam();
    FakeReads reads;
    auto pool =
        std::make_unique<ReadPool>(c.limits, reads.read(c.reads_keep_deadline), reads.result());
    for (const auto& step : c.steps) {
        switch (step.what) {
            case Step::CALL:
                for (std::size_t i = 0; i < step.count; ++i) pool->call();
                break;
            case Step::READS_STARTED:
                ASSERT_TRUE(reads.wait_started(step.count)) << reads.results();
                break;
            case Step::RESULTS:
                ASSERT_TRUE(reads.wait_results(step.count)) << reads.results();
                break;
            case Step::TAG:
                reads.put_tag();
                break;
            case Step::STOP:
                pool.reset();
                break;
        }
    }
    pool.reset();  // nothing more comes once it is gone
    EXPECT_EQ(reads.results(), c.results);
    EXPECT_LE(reads.most_at_once(), c.limits.reads);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    ReadPool, ReadPoolCases,
    ::testing::Values(PoolCase{"a_call_reads_the_tag",
                               {.reads = 1, .waiting = 1, .deadline = NEVER},
                               true,
                               {{S::TAG}, {S::CALL, 1}, {S::RESULTS, 1}},
                               "U"},
                      PoolCase{"two_quick_calls_on_one_reader_give_two_results",
                               {.reads = 1, .waiting = 2, .deadline = NEVER},
                               true,
                               {{S::TAG}, {S::CALL, 2}, {S::RESULTS, 2}},
                               "UU"},
                      PoolCase{"without_a_tag_every_call_fails_reading_or_waiting",
                               {.reads = 2, .waiting = 4, .deadline = SOON},
                               true,
                               {{S::CALL, 4}, {S::RESULTS, 4}},
                               "FFFF"},
                      // The three past the two readers and the two waiting fail before the
                      // tag comes; those that waited read it once a reader is free.
                      PoolCase{"past_the_cap_fail_at_once_and_waiting_calls_read_the_tag_later",
                               {.reads = 2, .waiting = 2, .deadline = NEVER},
                               true,
                               {{S::CALL, 2},
                                {S::READS_STARTED, 2},
                                {S::CALL, 5},
                                {S::RESULTS, 3},
                                {S::TAG},
                                {S::RESULTS, 7}},
                               "FFFUUUU"},
                      // No reader comes free, yet the waiting call fails at its deadline.
                      PoolCase{"waiting_call_fails_at_its_deadline_while_the_reader_is_stuck",
                               {.reads = 1, .waiting = 1, .deadline = AFTER_THE_FIRST_READ_STARTED},
                               false,
                               {{S::CALL, 1},
                                {S::READS_STARTED, 1},
                                {S::CALL, 1},
                                {S::RESULTS, 1},
                                {S::TAG},
                                {S::RESULTS, 2}},
                               "FU"},
                      PoolCase{"going_away_stops_reads_under_way_and_answers_no_waiting_call",
                               {.reads = 2, .waiting = 2, .deadline = NEVER},
                               false,
                               {{S::CALL, 2}, {S::READS_STARTED, 2}, {S::CALL, 2}, {S::STOP}},
                               ""}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace velnor
