#include "machine_quit_win32.hpp"

#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "common/unique_handle.hpp"
#include "service/service.hpp"

namespace velnor {
namespace {

constexpr wchar_t key_path[] = L"Software\\Velnor";
constexpr wchar_t value_name[] = L"StopBridges";

struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

bool asked(HKEY key) {
    return RegQueryValueExW(key, value_name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void watch(const UniqueKey& key, const UniqueHandle& changed, RunMode& run_mode) {
    for (;;) {
        // Armed before the value is read, so that a change in between wakes
        // the wait. A deleted key (the product removed) fails here: no more
        // requests can come.
        if (RegNotifyChangeKeyValue(key.get(), FALSE,
                                    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                    changed.get(), TRUE) != ERROR_SUCCESS)
            return;
        if (asked(key.get())) {
            log_line(
                "[Bridge] Asked to quit by the machine's administrator (an uninstall or update)");
            run_mode.request_quit();
            return;
        }
        if (WaitForSingleObject(changed.get(), INFINITE) != WAIT_OBJECT_0) return;
    }
}

}  // namespace

void watch_machine_quit_request(RunMode& run_mode) {
    HKEY opened = nullptr;
    // Only the machine's key counts: a user's own key is the user's to write.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0,
                      KEY_NOTIFY | KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS)
        return;
    auto key = std::make_shared<UniqueKey>(opened);
    auto changed = std::make_shared<UniqueHandle>(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!*changed) return;
    try {
        // Detached: the process ends without waiting for it.
        std::thread([key, changed, &run_mode] { watch(*key, *changed, run_mode); }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace velnor
