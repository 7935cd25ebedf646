// The run mode's life, owned by the program's run function: the quit request
// (a signal, the tray's "Quit" or a closed panel end the run mode through
// it), the stop that follows, and a later start's request to show the panel.
// Safe from any thread (not from a signal handler).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velnor {

class RunMode {
  public:
    // Running until a quit is requested; Stopping while the bridge sends its
    // last report; Stopped once it has.
    enum class State { Running, Stopping, Stopped };
    // An open panel window raises itself; the run mode (the tray, the
    // browser fallback) shows a panel anew. A window goes first.
    enum class Opener { Window, Mode };
    enum class OpenOutcome { Opened, Refused, Stopping };

    // Removes its handler when it goes: once reset or destroyed, the handler
    // is not running (unless on this very thread) and is never called again.
    class Registration {
      public:
        Registration() = default;
        ~Registration() { reset(); }
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        void reset() noexcept;

      private:
        friend class RunMode;
        struct Shared;
        Registration(std::shared_ptr<Shared> shared, std::uint64_t id)
            : shared_(std::move(shared)), id_(id) {}
        std::shared_ptr<Shared> shared_;
        std::uint64_t id_ = 0;
    };

    RunMode();
    ~RunMode();
    RunMode(const RunMode&) = delete;
    RunMode& operator=(const RunMode&) = delete;

    State state() const;
    // Running to Stopping, once: wakes every waiter and runs the quit handlers.
    // reason says what asked ("SIGTERM", "the menu's Quit"); the first kept.
    void request_quit(std::string reason = {});
    bool quit_requested() const { return state() != State::Running; }
    // What asked for the quit; empty before one, or when it did not say.
    std::string quit_reason() const;
    // true once a quit was requested; waits at most timeout for one.
    bool wait_for_quit(std::chrono::milliseconds timeout) const;
    // The bridge has sent its last report.
    void set_stopped();

    // Called by request_quit(), e.g. to leave an event loop.
    [[nodiscard]] Registration on_quit(std::function<void()> handler);
    // Returns whether the panel will show.
    [[nodiscard]] Registration add_opener(Opener kind, std::function<bool()> opener);

    // For another start: the most recent window raises itself, else the run
    // mode shows a panel. Stopping once a quit was requested: nothing opens.
    OpenOutcome open_panel();
    // Only an open window: false when none is open or it could not be raised.
    bool raise_window();

  private:
    std::shared_ptr<Registration::Shared> shared_;
};

}  // namespace velnor
