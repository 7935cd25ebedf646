// One bridge per user on Win32: a named mutex in the session's namespace,
// its name holding the user's SID, owned for the process's life. Windows
// drops it when the process ends, however it ends. A later start is refused
// without handing over.
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <string>
#include <vector>

#include "single_instance.hpp"

namespace velnor {
namespace {

std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

}  // namespace

std::filesystem::path instance_directory(const std::filesystem::path& state_dir) {
    return state_dir;  // unused: the mutex lives in the session's namespace
}

InstanceClaim claim_single_instance(const std::filesystem::path&, AnotherStartHandler) {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return {InstanceRole::Unchecked, "cannot read this user's SID"};
    const std::wstring name = L"Local\\velnor-bridge-" + sid;
    // Never closed: held until the process ends.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!mutex) {
        return {InstanceRole::Unchecked,
                "cannot create the instance mutex (error " + std::to_string(GetLastError()) + ")"};
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return {InstanceRole::HandedOver, ""};
    }
    return {InstanceRole::First, ""};
}

}  // namespace velnor
