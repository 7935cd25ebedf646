// The link between the main program and the panel window's companion
// process: the command line the program starts it with, and the
// companion's side of it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velnor {

// The companion writes why its window could not come up to this channel (a
// descriptor on POSIX, an inherited pipe handle on Windows) and ends with
// COMPANION_FAILED_STATUS; it writes nothing when the window was shown and
// then closed (status 0).
inline constexpr const char* REPORT_FD_OPTION = "--report-fd";
// The companion ends when this process (its parent) is gone.
inline constexpr const char* PARENT_PID_OPTION = "--parent-pid";
// Windows only, inherited event handles: bring the window to the front;
// close the window. (POSIX sends SIGUSR1 and SIGTERM.)
inline constexpr const char* RAISE_EVENT_OPTION = "--raise-event";
inline constexpr const char* QUIT_EVENT_OPTION = "--quit-event";
inline constexpr int COMPANION_REPORT_FD = 3;
// Written to the channel once the window shows: from then on another start
// can bring it to the front.
inline constexpr const char* WINDOW_SHOWN_REPORT = "shown\n";
inline constexpr int COMPANION_FAILED_STATUS = 3;

// The companion's side: the options above read from its command line.
class CompanionLink {
  public:
    CompanionLink(int argc, char** argv);
    ~CompanionLink();  // unwatch()
    CompanionLink(const CompanionLink&) = delete;
    CompanionLink& operator=(const CompanionLink&) = delete;

    // Sets up the process before any thread: the environment the web
    // engine reads (quiet_chromium_flags, whatever the user set) and the
    // platform's defaults (on POSIX the display platform, for which Qt's
    // plugins in qt_plugins_dir are looked at).
    static void prepare_process(const char* quiet_chromium_flags,
                                const std::string& qt_plugins_dir);

    // False when the program that started this one is already gone; from
    // here on this process ends with it.
    bool bind_to_parent();
    // Why the window could not come up; once. To stderr without a channel.
    void report_failure(const std::string& why);
    // The window shows (WINDOW_SHOWN_REPORT); once, instead of a failure.
    void report_shown();
    // From now on, on a thread of the link: on_quit when the program asks
    // for the window to close, is interrupted or is gone; on_raise when
    // another start asks for the window. Until unwatch().
    void watch(std::function<void()> on_quit, std::function<void()> on_raise);
    // No handler is called once this returns, and the link's thread has
    // ended; not to be called from a handler.
    void unwatch();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor
