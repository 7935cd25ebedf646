// The default browser on Windows: the shell opens the address with whatever
// handles https.
#include <windows.h>
// After windows.h, which it builds on.
#include <objbase.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "common/utf16_win32.hpp"
#include "panel_internal.hpp"

namespace velnor {

Outcome open_in_browser(const std::string& url) {
    const std::optional<std::wstring> wide = widen(url);
    if (!wide || wide->empty()) return Outcome::failed("the address is not UTF-8");
    // Some handlers are COM objects that want an apartment on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    // Above 32 is success; below, the shell's reason.
    if (result > 32) return Outcome::done();
    return Outcome::failed("the shell could not open it (error " + std::to_string(result) + ")");
}

}  // namespace velnor
