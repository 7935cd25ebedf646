// The single-instance objects' protection on Win32: they are made for this
// user alone, and one found that another account made is not trusted.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace velnor {

// This process's user, as a SID in binary and in text ("S-1-5-21-...").
struct ProcessUser {
    std::vector<unsigned char> sid;
    std::wstring text;
    bool known() const { return !sid.empty() && !text.empty(); }
};
ProcessUser process_user();

// Security attributes that make this user the owner and the only one with
// access; empty (null attributes) when the descriptor cannot be made.
class UserOnlySecurity {
  public:
    explicit UserOnlySecurity(const ProcessUser& user);
    ~UserOnlySecurity();
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Whether a kernel object (a mutex, an event) has this user as its owner.
bool owned_by(HANDLE object, const ProcessUser& user);

}  // namespace velnor
