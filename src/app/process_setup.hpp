// What the program sets up in its own process before the bridge starts, in
// each system's way (process_setup_linux.cpp, process_setup_win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/run_mode.hpp"

namespace velnor {

// Before the first line is written: the output the log lines go to.
void prepare_output();

// Before any library sets itself up: clean-ups at the process's end that
// would only give back memory the system takes back anyway are left out
// (each system's file says which).
void prepare_process_end();

// The watches that turn the system's requests to end into a run mode's
// quit request, on threads of their own. When it goes they are woken and
// waited for; a request after that is the system's own again.
class QuitRequests {
  public:
    struct Impl;  // each platform's
    struct Deleter {
        void operator()(Impl* impl) const noexcept;
    };
    using Watches = std::unique_ptr<Impl, Deleter>;

    explicit QuitRequests(Watches watches) noexcept : watches_(std::move(watches)) {}
    // Sets the watches ending, so that end() only waits for what is left
    // of them.
    void begin_end() noexcept;
    // Wakes and waits for the watches now, as their end would.
    void end() noexcept { watches_.reset(); }

  private:
    Watches watches_;
};

// Before any thread starts: the system's requests to end (signals, the
// console's Ctrl+C) become run_mode's quit request, with the request's name
// as its reason, so the run mode ends and the last report still goes out. A
// second request ends the process at once, told to ending_at_once first.
// run_mode outlives what this returns.
[[nodiscard]] QuitRequests start_quit_requests(RunMode& run_mode,
                                               void (*ending_at_once)(const std::string& reason));

// This process's id, as the system's tools show it.
unsigned long current_process_id();

}  // namespace velnor
