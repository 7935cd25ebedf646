// The log lines kept in a file of the state directory beside standard
// output, each stamped with the local time, so that a bridge started without
// a console (the Run key, an installer, a session's autostart) can still be
// asked what happened and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/settings.hpp"

namespace velnor {

inline constexpr const char* LOG_FILE = "velnor.log";
inline constexpr const char* OLD_LOG_FILE = "velnor.log.1";
// A file that would pass this becomes the old one, and a new one begins.
inline constexpr std::uintmax_t LOG_FILE_CAP = 1024 * 1024;
// A file that could not be written is tried again after this long.
inline constexpr std::chrono::seconds LOG_FILE_RETRY{60};

inline std::filesystem::path log_file_path(const Settings& settings) {
    return settings.state_dir() / LOG_FILE;
}

// A moment as the computer's clock shows it, with its distance from UTC.
struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int utc_offset_minutes = 0;  // east of Greenwich is positive
};
LocalTime local_time_now();
// ISO 8601 with milliseconds and the offset: 2026-12-17T18:04:05.123+01:00
std::string log_time_stamp(const LocalTime& time);

class AppendedStateFile;

// Appends each line whole, in one write, so that several threads and
// processes can share the file. A file that would pass the cap is renamed to
// the old one (replacing it) under a lock that every writer takes, and a
// writer whose file was renamed by another process goes on in the new one.
// The file never stands in the bridge's way: when it cannot be opened or
// written, that is said once on stderr and lines are dropped until the retry
// time has passed, or until as many bytes were dropped as the cap (where the
// file would have rotated). Nothing runs in between: the checks are made
// when a line comes.
class LogFile {
  public:
    struct Limits {
        std::uintmax_t cap = LOG_FILE_CAP;
        std::chrono::steady_clock::duration retry = LOG_FILE_RETRY;
    };

    explicit LogFile(Settings settings);
    LogFile(Settings settings, Limits limits);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // line as written to standard output: already log text, no line end.
    void write(std::string_view line);

  private:
    void append(const std::string& text);
    bool append_locked(const std::string& text);

    const Settings settings_;
    const Limits limits_;
    std::mutex mutex_;
    std::unique_ptr<AppendedStateFile> file_;  // guarded by mutex_
    bool check_line_end_ = false;              // a new open: was the last line cut short?
    bool failing_ = false;
    std::chrono::steady_clock::time_point failed_at_;
    std::uintmax_t dropped_bytes_ = 0;
};

}  // namespace velnor
