// The crash-safe replace on Win32: a temporary file written through to the
// disk, then moved over the target in one step.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_replace.hpp"
#include "common/unique_handle_win32.hpp"
#include "stale_temporaries.hpp"

namespace velnor {
namespace {

[[noreturn]] void fail_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Removes the temporary file unless it was moved into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::wstring name) : name_(std::move(name)) {}
    ~TemporaryFile() {
        if (!kept_) DeleteFileW(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { kept_ = true; }

  private:
    std::wstring name_;
    bool kept_ = false;
};

// For messages: the path as UTF-8, whatever the code page.
std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A replace cut short by a crash or a power cut leaves its temporary file
// beside path.
void remove_stale_temporaries(const std::filesystem::path& path) {
    std::error_code error;
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::wstring target = path.filename().native();
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // A link is not followed: what it names is not ours to remove.
        const auto type = entry.is_regular_file(error) && !entry.is_symlink(error)
                              ? detail::EntryType::RegularFile
                              : detail::EntryType::Other;
        if (detail::is_stale_temporary(entry.path().filename().native(), type, target))
            std::filesystem::remove(entry.path(), error);
    }
}

std::wstring temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, detail::TEMPORARY_SUFFIX_CHARS.size() - 1);
    std::wstring name = path.native() + L".";
    for (size_t i = 0; i < detail::TEMPORARY_SUFFIX_LENGTH; ++i)
        name.push_back(static_cast<wchar_t>(detail::TEMPORARY_SUFFIX_CHARS[pick(random)]));
    return name;
}

}  // namespace

// The mode is POSIX's: on Windows the file takes its access from the
// directory it lies in, which its owner set up.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t) {
    // One replace at a time in this process, so that clearing leftovers
    // never takes the temporary file of a replace under way on another thread.
    static std::mutex replacing;
    std::lock_guard lock(replacing);
    remove_stale_temporaries(path);

    const std::string name = text_of(path);
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(path);
        created = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    UniqueHandle file(created == INVALID_HANDLE_VALUE ? nullptr : created);
    if (!file) fail_last_error("cannot create a temporary file for " + name);
    TemporaryFile guard(temporary);
    size_t written = 0;
    while (written < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1 << 30));
        DWORD done = 0;
        if (!WriteFile(file.get(), content.data() + written, chunk, &done, nullptr))
            fail_last_error("cannot write the temporary file for " + name);
        written += done;
    }
    if (!FlushFileBuffers(file.get()))
        fail_last_error("cannot flush the temporary file for " + name);
    if (!close_handle(file)) fail_last_error("cannot close the temporary file for " + name);
    if (!MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail_last_error("cannot move the new content into " + name);
    guard.keep();
}

}  // namespace velnor
