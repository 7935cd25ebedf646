/*
 * Looks up the account this process runs as and uses it twice: to build security attributes for
 * new kernel objects, and to check who owns an existing one. Both start from the ProcessUser that
 * process_user returns: the text SID goes into the descriptor string, the binary SID into the
 * owner comparison. When the token cannot be read the user stays empty, which leads to null
 * attributes and an ownership answer of false.
 */
#include "instance_security_win32.hpp"

// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include "common/unique_handle_win32.hpp"

namespace velnor {

ProcessUser process_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const UniqueHandle owned(token);
    DWORD size = 0;
    // Expected to fail: with no buffer it only stores the needed byte count in size, and the
    // second call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    ProcessUser user;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    // The SID points into buffer, so its bytes are copied out before buffer goes.
    user.sid.assign(bytes, bytes + GetLengthSid(sid));
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        user.text = text;
        LocalFree(text);
    }
    return user;
}

UserOnlySecurity::UserOnlySecurity(const ProcessUser& user) {
    if (!user.known()) return;
    // Owner: the user; a protected list with one entry: all access for the
    // user. (An elevated process would otherwise give the object to the
    // Administrators group.)
    const std::wstring sddl = L"O:" + user.text + L"D:P(A;;GA;;;" + user.text + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

UserOnlySecurity::~UserOnlySecurity() {
    if (descriptor_) LocalFree(descriptor_);
}

bool owned_by(HANDLE object, const ProcessUser& user) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool mine =
        owner && !user.sid.empty() && EqualSid(owner, const_cast<unsigned char*>(user.sid.data()));
    // owner points into descriptor, so it is freed only after the comparison.
    LocalFree(descriptor);
    return mine;
}

}  // namespace velnor
