// The user's proxy settings for WinHTTP, which on its own
// (WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) reads only the machine's.
#include "winhttp_proxy_win32.hpp"

namespace velnor {
namespace {

// The user's settings, their strings freed with them.
struct UserProxyConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value{};
    bool read = false;
    UserProxyConfig() { read = WinHttpGetIEProxyConfigForCurrentUser(&value) != FALSE; }
    ~UserProxyConfig() {
        GlobalFree(value.lpszAutoConfigUrl);
        GlobalFree(value.lpszProxy);
        GlobalFree(value.lpszProxyBypass);
    }
    UserProxyConfig(const UserProxyConfig&) = delete;
    UserProxyConfig& operator=(const UserProxyConfig&) = delete;

    bool automatic() const { return read && (value.fAutoDetect || value.lpszAutoConfigUrl); }
    bool has_static_proxy() const { return read && value.lpszProxy && *value.lpszProxy; }
};

struct ProxyInfo {
    WINHTTP_PROXY_INFO value{};
    ~ProxyInfo() {
        GlobalFree(value.lpszProxy);
        GlobalFree(value.lpszProxyBypass);
    }
};

ProxiedSession named(const wchar_t* agent, const wchar_t* proxy, const wchar_t* bypass) {
    const wchar_t* bypass_list = bypass && *bypass ? bypass : WINHTTP_NO_PROXY_BYPASS;
    return {WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, bypass_list, 0), proxy};
}

ProxiedSession machine_default(const wchar_t* agent) {
    return {WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0),
            {}};
}

}  // namespace

ProxiedSession open_user_session(const wchar_t* agent, const std::wstring& origin) {
    const UserProxyConfig config;
    if (!config.automatic()) {
        if (config.has_static_proxy())
            return named(agent, config.value.lpszProxy, config.value.lpszProxyBypass);
        return machine_default(agent);
    }
    // A PAC script or WPAD: Windows 8.1 and later resolve them per request
    // themselves, with their own cache, and know the static proxy as well.
    if (HINTERNET session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0))
        return {session, {}};

    // Older systems refuse that access type: ask once for the service's
    // address, the only one this session will reach.
    ProxiedSession plain = machine_default(agent);
    if (!plain.session) return plain;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.value.lpszAutoConfigUrl) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.value.lpszAutoConfigUrl;
    }
    if (config.value.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = FALSE;  // the user's logon never goes to a script's server
    ProxyInfo found;
    const bool resolved =
        WinHttpGetProxyForUrl(plain.session, origin.c_str(), &options, &found.value) != FALSE;
    if (resolved && found.value.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
        found.value.lpszProxy && *found.value.lpszProxy) {
        WinHttpCloseHandle(plain.session);
        return named(agent, found.value.lpszProxy, found.value.lpszProxyBypass);
    }
    if (resolved) return plain;  // the script says: direct
    // No script to be had: as Windows does, the static proxy when one is set.
    if (config.has_static_proxy()) {
        WinHttpCloseHandle(plain.session);
        return named(agent, config.value.lpszProxy, config.value.lpszProxyBypass);
    }
    return plain;
}

}  // namespace velnor
