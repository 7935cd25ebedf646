// Which way a WinHTTP session reaches the service: the user's own proxy
// settings (Internet Options or Settings > Proxy: a static proxy, a PAC
// script, WPAD), else the machine's (netsh winhttp).
#pragma once

#include <windows.h>
// After windows.h, which it builds on.
#include <winhttp.h>

#include <string>

namespace velnor {

struct ProxiedSession {
    HINTERNET session = nullptr;  // the caller's to close; none when WinHttpOpen failed
    std::wstring proxy;           // the proxy it goes through, when one is known
};

// Opens a session for exchanges with origin ("https://host:port"), the only
// address it will be used for.
ProxiedSession open_user_session(const wchar_t* agent, const std::wstring& origin);

}  // namespace velnor
