// The run mode's owner: quit and stop, the openers' order, and handlers
// that never outlive their registration. Each test has a fresh one.
#include "common/run_mode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Outcome = RunMode::OpenOutcome;

// The registrations are held in a and b for the whole test; a discarded one would remove its
// handler before the quit.
TEST(RunMode, QuitWakesWaitersAndRunsEachHandlerOnce) {
    RunMode run_mode;
    EXPECT_EQ(run_mode.state(), RunMode::State::Running);
    EXPECT_FALSE(run_mode.quit_requested());
    int first = 0, second = 0;
    const auto a = run_mode.on_quit([&] { ++first; });
    const auto b = run_mode.on_quit([&] { ++second; });
    // The condition cannot hold, so the quit alone can end this wait. It does not matter whether
    // the thread is already waiting when the quit comes, because the quit stays set.
    auto waiter = std::async(std::launch::async,
                             [&] { return run_mode.wait_for_quit_or([] { return false; }); });
    run_mode.request_quit();
    run_mode.request_quit();     // once only
    EXPECT_FALSE(waiter.get());  // ended by the quit
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(run_mode.state(), RunMode::State::Stopping);
    EXPECT_TRUE(run_mode.quit_requested());
}

TEST(RunMode, AWaitForAConditionEndsWhenItHoldsAtANotifyOrWhenTheQuitComes) {
    RunMode run_mode;
    std::atomic<bool> done{false};
    // Counts how often the waiter has looked at its condition, which lets the test see a notify
    // arrive without sleeping.
    std::atomic<int> looks{0};
    auto waiter = std::async(std::launch::async, [&] {
        return run_mode.wait_for_quit_or([&] {
            ++looks;
            return done.load();
        });
    });
    // A notify while the condition does not hold leaves it waiting.
    while (looks == 0) std::this_thread::yield();
    // Sent after the first look, so the second look shows that the waiter woke, found the
    // condition false and went back to waiting.
    run_mode.notify();
    while (looks < 2) std::this_thread::yield();  // it has looked again
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    // Set before the notify; in the other order the waiter could look too early and sleep on with
    // no further notify to wake it.
    done = true;
    run_mode.notify();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(run_mode.quit_requested());

    auto never = std::async(std::launch::async,
                            [&] { return run_mode.wait_for_quit_or([] { return false; }); });
    run_mode.request_quit();
    EXPECT_FALSE(never.get());
    // Once quitting, it does not wait at all.
    EXPECT_FALSE(run_mode.wait_for_quit_or([] { return false; }));
}

TEST(RunMode, AnOpenWindowGoesBeforeTheRunModeAndNothingOpensOnceStopping) {
    // The bool beside each opener is what it returns: whether it could show something. False makes
    // open_panel go on to the next one.
    struct Case {
        std::string name;
        std::vector<std::pair<RunMode::Opener, bool>> openers;  // in the order registered
        bool stopping;
        Outcome outcome;
        std::vector<int> called;  // indices into openers
    };
    using O = RunMode::Opener;
    // Windows are asked before the mode, and the newest window first. With a mode at index 0 and a
    // window at 1 that returns false, the calls are 1 and then 0, and the outcome is still Opened.
    const Case cases[] = {
        {"none", {}, false, Outcome::Refused, {}},
        {"the run mode alone", {{O::Mode, true}}, false, Outcome::Opened, {0}},
        {"a window before the tray",
         {{O::Mode, true}, {O::Window, true}},
         false,
         Outcome::Opened,
         {1}},
        {"the newest window", {{O::Window, true}, {O::Window, true}}, false, Outcome::Opened, {1}},
        {"a window that cannot be raised",
         {{O::Mode, true}, {O::Window, false}},
         false,
         Outcome::Opened,
         {1, 0}},
        {"none that can show", {{O::Mode, false}}, false, Outcome::Refused, {0}},
        {"stopping", {{O::Mode, true}, {O::Window, true}}, true, Outcome::Stopping, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunMode run_mode;
        std::vector<int> called;
        // Declared last, so the openers are removed before the list they write to and the run mode
        // go.
        std::vector<RunMode::Registration> kept;
        for (size_t i = 0; i < c.openers.size(); ++i) {
            // The index is captured by value because the loop changes it; the rest outlives the
            // registrations.
            kept.push_back(run_mode.add_opener(c.openers[i].first, [&called, i, &c] {
                called.push_back(static_cast<int>(i));
                return c.openers[i].second;
            }));
        }
        if (c.stopping) run_mode.request_quit();
        EXPECT_EQ(run_mode.open_panel(), c.outcome);
        EXPECT_EQ(called, c.called);
    }
}

// With just a mode registered nothing is raised, although open_panel would have used it. The
// increments count the calls and make each opener report success.
TEST(RunMode, RaiseReachesOnlyAWindow) {
    RunMode run_mode;
    int tray = 0, window = 0;
    const auto mode = run_mode.add_opener(RunMode::Opener::Mode, [&] { return ++tray > 0; });
    EXPECT_FALSE(run_mode.raise_window());
    {
        const auto shown =
            run_mode.add_opener(RunMode::Opener::Window, [&] { return ++window > 0; });
        EXPECT_TRUE(run_mode.raise_window());
    }
    EXPECT_FALSE(run_mode.raise_window());  // its registration is gone
    EXPECT_EQ(window, 1);
    EXPECT_EQ(tray, 0);
}

// What a handler points at goes right after its registration: the removal
// waits for a call under way on another thread, and no call follows it.
TEST(RunMode, RemovingAHandlerWaitsForItsCallUnderWay) {
    RunMode run_mode;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, removing = false, removed = false, removed_while_running = false;
    // The handler and the test take turns through the three flags. The handler reports that it is
    // in, waits until the removal is about to start, and then watches 200 ms for a removal that
    // finished too early.
    auto opener = run_mode.add_opener(RunMode::Opener::Window, [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // The wait gives the mutex up, which lets the main thread take it and set the flag.
        changed.wait(lock, [&] { return removing; });
        // A removal that did not wait would be seen here.
        removed_while_running = changed.wait_for(lock, 200ms, [&] { return removed; });
        return true;
    });
    std::thread caller([&] { EXPECT_EQ(run_mode.open_panel(), Outcome::Opened); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
        // The lock is released before the registration is reset. Held across the reset it would
        // deadlock: the removal waits for the handler, and the handler needs the mutex to return.
        removing = true;
        changed.notify_all();
    }
    // Blocks until the handler has returned. The flag that would betray an early return is set
    // after this, so a correct removal lets the handler's 200 ms run out.
    opener.reset();
    {
        std::lock_guard lock(mutex);
        removed = true;
        changed.notify_all();
    }
    caller.join();
    EXPECT_FALSE(removed_while_running);
    EXPECT_EQ(run_mode.open_panel(), Outcome::Refused);
}

// A removal waits for a call under way, but here the caller is that call, and waiting for itself
// would hang. A removal from inside the handler must therefore return at once.
TEST(RunMode, AHandlerMayRemoveItselfAndOutliveTheRunMode) {
    RunMode::Registration kept;
    {
        RunMode run_mode;
        RunMode::Registration self;
        self = run_mode.on_quit([&self] { self.reset(); });
        // Assigned to the outer registration, which lives on after the closing brace has destroyed
        // the run mode.
        kept = run_mode.on_quit([] {});
        run_mode.request_quit();  // returns although the handler removed itself
    }
    kept.reset();  // after its run mode: nothing to wait for
}

TEST(RunMode, ConcurrentStartsAndQuitNeverCallARemovedOpener) {
    RunMode run_mode;
    std::atomic<bool> alive{true};
    std::atomic<int> bad_calls{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 4; ++i) {
        // Four threads open the panel 200 times each while the main thread adds and removes an
        // opener, so removals meet calls at many different points.
        starts.emplace_back([&] {
            for (int n = 0; n < 200; ++n) run_mode.open_panel();
        });
    }
    for (int n = 0; n < 200; ++n) {
        auto opener = run_mode.add_opener(RunMode::Opener::Window, [&] {
            if (!alive) ++bad_calls;
            return true;
        });
        opener.reset();
        // Stands for the opener's data going away. A call that came after the removal could see
        // false here and be counted.
        alive = false;
        alive = true;
    }
    run_mode.request_quit();
    for (auto& start : starts) start.join();
    EXPECT_EQ(bad_calls, 0);
}

}  // namespace
}  // namespace velnor
