#include "service/log_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/log.hpp"
#include "state_dir.hpp"

namespace velnor {
namespace {

// How often a writer follows the file to a new one within one line: a
// rename by another process, then one of its own at the cap.
constexpr int MAX_REOPENS = 4;

void put_digits(std::string& out, int value, int width) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", width, value);
    out += digits;
}

// Unlocks on every way out of a check and write.
class HeldLock {
  public:
    explicit HeldLock(AppendedStateFile& file) : file_(file) { file_.lock(); }
    ~HeldLock() { file_.unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    AppendedStateFile& file_;
};

}  // namespace

std::string log_time_stamp(const LocalTime& time) {
    std::string out;
    out.reserve(29);
    put_digits(out, time.year, 4);
    out += '-';
    put_digits(out, time.month, 2);
    out += '-';
    put_digits(out, time.day, 2);
    out += 'T';
    put_digits(out, time.hour, 2);
    out += ':';
    put_digits(out, time.minute, 2);
    out += ':';
    put_digits(out, time.second, 2);
    out += '.';
    put_digits(out, time.millisecond, 3);
    out += time.utc_offset_minutes < 0 ? '-' : '+';
    const int offset = std::abs(time.utc_offset_minutes);
    put_digits(out, offset / 60, 2);
    out += ':';
    put_digits(out, offset % 60, 2);
    return out;
}

LogFile::LogFile(Settings settings) : LogFile(std::move(settings), Limits{}) {}

LogFile::LogFile(Settings settings, Limits limits)
    : settings_(std::move(settings)), limits_(limits) {}

LogFile::~LogFile() = default;

void LogFile::write(std::string_view line) {
    std::string text = log_time_stamp(local_time_now());
    text += ' ';
    text += line;
    text += '\n';
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (failing_ && now - failed_at_ < limits_.retry && dropped_bytes_ < limits_.cap) {
        dropped_bytes_ += text.size();
        return;
    }
    try {
        append(text);
        failing_ = false;
    } catch (const std::exception& error) {
        file_.reset();
        // Said when the file begins to fail, not at every retry that fails too.
        if (!failing_) {
            const std::string said = "[Bridge] The log file is not written, trying again later: " +
                                     log_text(error.what()) + "\n";
            std::fwrite(said.data(), 1, said.size(), stderr);
            std::fflush(stderr);
        }
        failing_ = true;
        failed_at_ = now;
        dropped_bytes_ = text.size();
    }
}

void LogFile::append(const std::string& text) {
    for (int attempt = 0; attempt < MAX_REOPENS; ++attempt) {
        if (!file_) {
            file_ = std::make_unique<AppendedStateFile>(settings_, LOG_FILE);
            check_line_end_ = true;
        }
        if (append_locked(text)) return;
        file_.reset();
    }
    throw std::runtime_error(log_file_path(settings_).string() + " kept being replaced");
}

// false: the file is no longer the one to write; the next is opened.
bool LogFile::append_locked(const std::string& text) {
    const HeldLock held(*file_);
    if (!file_->still_named()) return false;  // another process rotated it
    const std::uintmax_t size = file_->size();
    if (size > 0 && size + text.size() > limits_.cap) {
        file_->rename_to(OLD_LOG_FILE);
        return false;
    }
    // A line cut short (a full disk) is ended, so that this one stands alone.
    const bool cut = check_line_end_ && !file_->ends_with_line_end();
    file_->append(cut ? "\n" + text : text);
    check_line_end_ = false;
    return true;
}

}  // namespace velnor
