// The panel window's companion process as the launcher sees it: started
// with the link's options, asked to come to the front or to close, and what
// its end says. One implementation per platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/outcome.hpp"

namespace velnor {

class CompanionProcess {
  public:
    CompanionProcess();
    ~CompanionProcess();  // a companion still running is closed, as by close()
    CompanionProcess(const CompanionProcess&) = delete;
    CompanionProcess& operator=(const CompanionProcess&) = delete;

    // Done when it started, else failed with why not.
    Outcome start(const std::filesystem::path& program);
    // Brings its window to the front; false once it has ended. The function
    // may outlive this object and be called from any thread; it never
    // reaches a process that is not this companion.
    std::function<bool()> raiser() const;
    // Whether it has ended; does not wait.
    bool ended();
    // Whether it has said that its window shows; does not wait.
    bool window_shown();
    // Blocks until it may have ended, said that its window shows, or wake()
    // was called (since the last wait); the caller looks which.
    void wait();
    // From any thread: ends a wait() under way, or the next one.
    void wake();
    // Asks it to close its window, and ends it when it has not within a grace time.
    void close();
    // Once it has ended: done when its window was shown and closed, else
    // failed with what it reported or how it ended, fit for one log line.
    Outcome outcome();

  private:
    // How an ended companion ended, as its platform tells it.
    struct End {
        std::optional<unsigned long> exit_status;  // none when it did not exit (a signal)
        std::string how;                           // for a log line
    };
    struct Impl;

    // The platform's part. What the report channel holds now, at most
    // limit bytes; never waits, since a process the companion started may
    // keep the channel open.
    std::string read_report(std::size_t limit);
    // Once ended(): how it ended.
    End end() const;

    std::unique_ptr<Impl> impl_;
    std::string received_;  // read from the report channel so far
};

// What an ended companion wrote, at most this much of it, as text for one log line.
inline constexpr std::size_t MAX_PANEL_REPORT_BYTES = 4096;
// The failure report in written: without the shown report, cut and escaped.
std::string panel_report_text(std::string written);

}  // namespace velnor
