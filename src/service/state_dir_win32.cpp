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
    // Only the directory itself: a home that does not exist is not made.
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail(GetLastError(), "cannot create " + text_of(dir));
    if (!usable_state_dir(dir)) fail(ERROR_PATH_NOT_FOUND, "cannot open " + text_of(dir));
    // Every time, as POSIX takes wider access away: files made in it from
    // here on are the user's alone too.
    restrict_to_user(dir, true);
    const std::filesystem::path path = dir / name;
    replace_file(path, content, access == StateFileAccess::UserOnly ? 0600 : 0644);
    if (access == StateFileAccess::UserOnly) restrict_to_user(path, false);
}

}  // namespace velnor
