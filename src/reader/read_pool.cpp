/*
 * Answers read calls from a fixed set of threads, each call with its own deadline. call() appends
 * a deadline to the queue, reader threads take the oldest and read within the time left, and one
 * more thread fails calls whose deadline passes in the queue. mutex_ guards the queue but is not
 * held while result_ runs, so results can come from several threads at once, the caller's
 * included.
 */
#include "reader/read_pool.hpp"

#include <system_error>

#include "common/this_thread.hpp"

namespace velnor {

ReadPool::ReadPool(Limits limits, Read read, Result result)
    : limits_(limits), read_(std::move(read)), result_(std::move(result)) {
    try {
        threads_.emplace_back([this](std::stop_token stop) {
            name_this_thread("velnor-readtime");
            fail_expired_calls(stop);
        });
        for (std::size_t i = 0; i < limits_.reads; ++i) {
            threads_.emplace_back([this](std::stop_token stop) {
                name_this_thread("velnor-read");
                serve_reads(stop);
            });
        }
    } catch (const std::system_error&) {
        // Fewer readers; calls no reader takes fail at their deadline (with
        // no thread at all, at once).
    }
}

ReadPool::~ReadPool() {
    // All threads are asked to stop before clear() joins the first, so they wind down together. A
    // call still queued when they end gets no result.
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();
}

void ReadPool::call() {
    {
        std::lock_guard lock(mutex_);
        if (!threads_.empty() && waiting_.size() < limits_.waiting) {
            waiting_.push_back(Clock::now() + limits_.deadline);
            call_waiting_.notify_one();
            // Later calls join at the back and leave the front deadline, the one the expiry thread
            // sleeps on, unchanged.
            if (waiting_.size() == 1) first_changed_.notify_one();
            return;
        }
    }
    // Too many calls already wait: this one fails now.
    result_(std::nullopt);
}

void ReadPool::serve_reads(std::stop_token stop) {
    for (;;) {
        Clock::time_point deadline;
        {
            std::unique_lock lock(mutex_);
            if (!call_waiting_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
            deadline = waiting_.front();
            waiting_.pop_front();
            first_changed_.notify_one();
        }
        std::optional<std::string> uid;
        const auto left = deadline - Clock::now();
        // Time spent queued counts: after 2 s of a 5 s deadline, the read gets 3 s. With nothing
        // left it is skipped and the call fails.
        if (left > Clock::duration::zero()) uid = read_(left, stop);
        if (stop.stop_requested()) return;
        result_(uid);
    }
}

// Calls that waited their whole deadline for a free reader get their
// failure then, not once a reader comes free.
void ReadPool::fail_expired_calls(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (waiting_.empty()) {
            first_changed_.wait(lock, stop, [this] { return !waiting_.empty(); });
            continue;
        }
        const auto first = waiting_.front();
        if (Clock::now() < first) {
            first_changed_.wait_until(lock, stop, first, [this, first] {
                return waiting_.empty() || waiting_.front() != first;
            });
            continue;
        }
        waiting_.pop_front();
        // Unlocked so that result_ may itself use call(), which takes the same mutex.
        lock.unlock();
        result_(std::nullopt);
        lock.lock();
    }
}

}  // namespace velnor
