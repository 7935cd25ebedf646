// The state directory on Win32: made and kept readable by the user alone
// (an explicit, protected DACL naming only the user's SID), files read only
// when they are plain files on disk, never through a reparse point.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/file_replace.hpp"
#include "common/unique_handle_win32.hpp"
#include "service/settings.hpp"
#include "state_dir.hpp"

namespace velnor {
namespace {

[[noreturn]] void fail(DWORD code, const std::string& what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The running user's SID, in a buffer that holds TOKEN_USER.
std::vector<unsigned char> current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        fail(GetLastError(), "cannot open this process's token");
    const UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        fail(GetLastError(), "cannot read this process's user");
    return buffer;
}

// Full access for the user alone, handed down to what the directory holds.
// Protected: nothing is inherited from the profile above it.
void restrict_to_user(const std::filesystem::path& path, bool container) {
    const std::vector<unsigned char> user = current_user();
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<unsigned char> acl_buffer(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
    const DWORD inherit = container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) {
        fail(GetLastError(), "cannot build the access list for " + text_of(path));
    }
    std::wstring name = path.native();
    const DWORD result =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
    if (result != ERROR_SUCCESS) fail(result, "cannot restrict " + text_of(path));
}

// Whether the state directory is there as a directory of its own: missing is
// false; a reparse point (a link to elsewhere) or a file throws.
bool usable_state_dir(const std::filesystem::path& dir) {
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
        fail(error, "cannot check " + text_of(dir));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw std::runtime_error(text_of(dir) + " is not a directory of its own");
    }
    return true;
}

std::optional<std::string> read_plain_file(const std::filesystem::path& path, size_t max_bytes) {
    // The reparse point itself is opened, not what it names, so a link is
    // seen as one and refused.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return std::nullopt;
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        content.append(buffer, got);
        if (content.size() > max_bytes) return std::nullopt;  // it grew since the check
    }
    return content;
}

// The state directory, made first (only it, never the home), and restricted
// every time, as POSIX takes wider access away: files made in it from here
// on are the user's alone too.
void make_state_dir(const std::filesystem::path& dir) {
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail(GetLastError(), "cannot create " + text_of(dir));
    if (!usable_state_dir(dir)) fail(ERROR_PATH_NOT_FOUND, "cannot open " + text_of(dir));
    restrict_to_user(dir, true);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The lock covers one byte far past any end the file reaches, so that it
// keeps out other lockers and never a write.
OVERLAPPED lock_place() {
    OVERLAPPED place{};
    place.Offset = 0xFFFFFFFE;
    place.OffsetHigh = 0x7FFFFFFF;
    return place;
}

}  // namespace

std::optional<std::string> read_state_file(const Settings& settings, const char* name) {
    try {
        const std::filesystem::path dir = checked_state_dir(settings);
        if (!usable_state_dir(dir)) return std::nullopt;
        return read_plain_file(dir / name, MAX_STATE_FILE_BYTES);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void replace_state_file(const Settings& settings, const char* name, std::string_view content,
                        StateFileAccess access) {
    const std::filesystem::path dir = checked_state_dir(settings);
    make_state_dir(dir);
    const std::filesystem::path path = dir / name;
    replace_file(path, content, access == StateFileAccess::UserOnly ? 0600 : 0644);
    if (access == StateFileAccess::UserOnly) restrict_to_user(path, false);
}

struct AppendedStateFile::Native {
    UniqueHandle file;
    std::filesystem::path dir;
    std::filesystem::path path;

    BY_HANDLE_FILE_INFORMATION information() const {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.get(), &info))
            fail(GetLastError(), "cannot check " + text_of(path));
        return info;
    }
};

// Appending only (no writes elsewhere), sharing rename and removal with the
// other processes that append to it; the reparse point itself is opened, so
// that a link is seen as one and refused. A new file takes the directory's
// user-only access list.
AppendedStateFile::AppendedStateFile(const Settings& settings, const char* name)
    : native_(std::make_unique<Native>()) {
    native_->dir = checked_state_dir(settings);
    native_->path = native_->dir / name;
    make_state_dir(native_->dir);
    native_->file.reset(
        CreateFileW(native_->path.c_str(),
                    FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (native_->file.get() == INVALID_HANDLE_VALUE)
        fail(GetLastError(), "cannot open " + text_of(native_->path));
    if (GetFileType(native_->file.get()) != FILE_TYPE_DISK ||
        (native_->information().dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        throw std::runtime_error(text_of(native_->path) + " is not a plain file");
    }
}

AppendedStateFile::~AppendedStateFile() = default;

void AppendedStateFile::lock() {
    OVERLAPPED place = lock_place();
    if (!LockFileEx(native_->file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place))
        fail(GetLastError(), "cannot lock " + text_of(native_->path));
}

void AppendedStateFile::unlock() noexcept {
    OVERLAPPED place = lock_place();
    UnlockFileEx(native_->file.get(), 0, 1, 0, &place);
}

bool AppendedStateFile::still_named() const {
    const UniqueHandle named(
        CreateFileW(native_->path.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (named.get() == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(named.get(), &info) &&
           same_file(info, native_->information());
}

std::uintmax_t AppendedStateFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(native_->file.get(), &size))
        fail(GetLastError(), "cannot check " + text_of(native_->path));
    return static_cast<std::uintmax_t>(size.QuadPart);
}

bool AppendedStateFile::ends_with_line_end() const {
    const std::uintmax_t end = size();
    if (end == 0) return true;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>((end - 1) & 0xFFFFFFFF);
    place.OffsetHigh = static_cast<DWORD>((end - 1) >> 32);
    char last = 0;
    DWORD got = 0;
    if (!ReadFile(native_->file.get(), &last, 1, &got, &place))
        fail(GetLastError(), "cannot read " + text_of(native_->path));
    return got == 1 && last == '\n';
}

void AppendedStateFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // At the end of the file, wherever another process left it.
        OVERLAPPED at_end{};
        at_end.Offset = 0xFFFFFFFF;
        at_end.OffsetHigh = 0xFFFFFFFF;
        DWORD written = 0;
        if (!WriteFile(native_->file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                       &written, &at_end) ||
            written == 0) {
            fail(GetLastError(), "cannot write " + text_of(native_->path));
        }
        bytes.remove_prefix(written);
    }
}

void AppendedStateFile::rename_to(const char* name) {
    const std::filesystem::path target = native_->dir / name;
    if (!MoveFileExW(native_->path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        fail(GetLastError(), "cannot rename " + text_of(native_->path) + " to " + name);
}

}  // namespace velnor
