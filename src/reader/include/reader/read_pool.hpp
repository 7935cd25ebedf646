// Reads for a caller that may ask for any number at once (a page's
// scanNFC()): a fixed number run at once, a bounded number of calls wait for
// one of them within their own deadline, and a call past those fails at
// once. Every call ends in exactly one result, at the latest its deadline
// after the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velnor {

class ReadPool {
  public:
    using Clock = std::chrono::steady_clock;
    // One read: a UID, or none once `left` has passed or stop is asked for.
    using Read = std::function<std::optional<std::string>(Clock::duration left, std::stop_token)>;
    // A call's one result. Called on one of the pool's threads, or on the
    // caller's for a call that fails at once.
    using Result = std::function<void(const std::optional<std::string>& uid)>;

    struct Limits {
        std::size_t reads;    // at once, each on a thread of its own
        std::size_t waiting;  // calls that may wait for a free read
        Clock::duration deadline;
    };

    ReadPool(Limits limits, Read read, Result result);
    // Reads under way end at their next check of the stop token; calls still
    // waiting get no result.
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    void call();

  private:
    void serve_reads(std::stop_token stop);
    void fail_expired_calls(std::stop_token stop);

    const Limits limits_;
    const Read read_;
    const Result result_;

    std::mutex mutex_;
    std::condition_variable_any call_waiting_;   // for the readers
    std::condition_variable_any first_changed_;  // for the deadline watch
    std::deque<Clock::time_point> waiting_;      // deadlines, earliest first
    std::vector<std::jthread> threads_;          // last: stopped and joined first
};

}  // namespace velnor
