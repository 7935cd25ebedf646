/*
 * Keeps one process-wide quit flag and the callbacks for quitting and opening the panel, all under
 * a single mutex. Callbacks are copied under the lock and called after it is released, so they may
 * call back into these functions.
 */
#include "common/quit.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velnor {
namespace {

struct QuitState {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    std::function<void()> handler;
    std::function<void()> window_opener;
    std::function<void()> tray_opener;
};

QuitState& quit_state() {
    static auto* state = new QuitState;  // outlives every thread that may ask
    return *state;
}

}  // namespace

void request_quit() {
    std::function<void()> handler;
    {
        auto& state = quit_state();
        std::lock_guard lock(state.mutex);
        state.requested = true;
        // The flag and the copy share one lock, so a handler set later misses this request;
        // whoever sets one late can ask quit_requested().
        handler = state.handler;
    }
    quit_state().changed.notify_all();
    if (handler) handler();
}

bool quit_requested() {
    auto& state = quit_state();
    std::lock_guard lock(state.mutex);
    return state.requested;
}

void set_quit_handler(std::function<void()> handler) {
    auto& state = quit_state();
    std::lock_guard lock(state.mutex);
    state.handler = std::move(handler);
}

bool wait_for_quit(std::chrono::milliseconds timeout) {
    auto& state = quit_state();
    std::unique_lock lock(state.mutex);
    // The predicate is checked before sleeping, so an earlier request returns true at once; a
    // timeout without one returns false.
    return state.changed.wait_for(lock, timeout, [&] { return state.requested; });
}

void set_panel_opener(PanelOpener which, std::function<void()> opener) {
    auto& state = quit_state();
    std::lock_guard lock(state.mutex);
    (which == PanelOpener::Window ? state.window_opener : state.tray_opener) = std::move(opener);
}

bool request_open_panel() {
    std::function<void()> opener;
    {
        auto& state = quit_state();
        std::lock_guard lock(state.mutex);
        // The tray opener serves only while no window opener is set.
        opener = state.window_opener ? state.window_opener : state.tray_opener;
    }
    if (!opener) return false;
    opener();
    return true;
}

}  // namespace velnor
