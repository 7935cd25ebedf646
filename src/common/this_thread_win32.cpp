#include <windows.h>

#include <cstring>
#include <string_view>

#include "common/this_thread.hpp"
#include "common/utf16_win32.hpp"

namespace velnor {

void name_this_thread(const char* name) noexcept {
    // Looked up, since Windows before 10 (1607) has no thread names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description) return;
    try {
        if (const auto wide = widen(std::string_view(name, strnlen(name, 15)))) {
            set_description(GetCurrentThread(), wide->c_str());
        }
    } catch (...) {
        // A thread without its name runs on as it is.
    }
}

void make_this_thread_background() noexcept {
    // Windows has no class of its own for this; a lower priority would
    // only delay the poll behind the user's programs.
}

}  // namespace velnor
