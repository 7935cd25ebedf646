#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/quit.hpp"

namespace velnor {
namespace {

struct QuitState {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    std::function<void()> handler;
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
    return state.changed.wait_for(lock, timeout, [&] { return state.requested; });
}

}  // namespace velnor
