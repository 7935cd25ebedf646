// Where the state files meet the system: opening the state directory,
// reading a file in it, replacing one. One implementation per system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/settings.hpp"

namespace velnor {

// A state file larger than this is not one the bridge wrote.
inline constexpr size_t MAX_STATE_FILE_BYTES = 64 * 1024;

enum class StateFileAccess {
    UserOnly,  // the token: nobody but the user reads it
    Readable,  // the device id
};

// The state directory only as its place allows: inside an absolute home,
// never relative to the working directory. Throws std::runtime_error.
std::filesystem::path checked_state_dir(const Settings& settings);

// The file's content when it is a regular file (no link, no device) of at
// most MAX_STATE_FILE_BYTES inside a state directory that is the running
// user's; none otherwise.
std::optional<std::string> read_state_file(const Settings& settings, const char* name);

// Replaced whole and atomically inside the state directory, which is made
// (only it, never the home) and restricted to the user first. Throws
// std::system_error / std::runtime_error.
void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        StateFileAccess access);

// A state file kept open and only ever appended to (the log). Opened by the
// state files' rules, the state directory made first as for a replace: no
// link followed, and a FIFO, a directory, a device or a file of another user
// in its place refused; a new file is the user's alone. Several processes
// may append to it at once; lock() orders them against a rename.
class AppendedStateFile {
  public:
    // Throws std::system_error / std::runtime_error.
    AppendedStateFile(const Settings& settings, const char* name);
    ~AppendedStateFile();
    AppendedStateFile(const AppendedStateFile&) = delete;
    AppendedStateFile& operator=(const AppendedStateFile&) = delete;

    // Exclusive across processes until unlock(); blocks until it is had.
    void lock();
    void unlock() noexcept;
    // Whether the name still leads to this file: another process may have
    // renamed it away, or removed it.
    bool still_named() const;
    std::uintmax_t size() const;
    // Empty, or its last byte ends a line.
    bool ends_with_line_end() const;
    // At the end, in one write.
    void append(std::string_view bytes);
    // This file under another name in the state directory, replacing what
    // is there.
    void rename_to(const char* name);

  private:
    struct Native;  // the system's handles
    std::unique_ptr<Native> native_;
};

}  // namespace velnor
