#include "machine_quit_win32.hpp"

#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
#include "common/this_thread.hpp"
#include "common/unique_handle_win32.hpp"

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

// stale: the value was there before this bridge started. An uninstall cut
// short leaves it behind; it must not end every later start at once.
void watch(const UniqueKey& key, const UniqueHandle& changed, HANDLE stop, RunMode& run_mode,
           bool stale) {
    for (;;) {
        // Armed before the value is read, so that a change in between wakes
        // the wait. A deleted key (the product removed) fails here: no more
        // requests can come.
        if (RegNotifyChangeKeyValue(key.get(), FALSE,
                                    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                    changed.get(), TRUE) != ERROR_SUCCESS)
            return;
        if (!stale && asked(key.get())) {
            log_line(
                "[Bridge] Asked to quit by the machine's administrator (an uninstall or update)");
            run_mode.request_quit("the machine's quit request");
            return;
        }
        const HANDLE events[] = {changed.get(), stop};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        stale = false;  // the key changed since: set again, the value asks anew
    }
}

}  // namespace

MachineQuitWatch::MachineQuitWatch(RunMode& run_mode) {
    HKEY opened = nullptr;
    // Only the machine's key counts: a user's own key is the user's to write.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0,
                      KEY_NOTIFY | KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS)
        return;
    UniqueKey key(opened);
    UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!changed || !stop) return;
    const bool stale = asked(key.get());
    try {
        // The thread owns the key and the change event outright; the stop
        // event is this object's, which waits for the thread.
        watch_ = std::thread([key = std::move(key), changed = std::move(changed), stop = stop.get(),
                              &run_mode, stale] {
            name_this_thread("velnor-quitwatch");
            watch(key, changed, stop, run_mode, stale);
        });
        stop_ = std::move(stop);
    } catch (const std::system_error&) {
    }
}

MachineQuitWatch::~MachineQuitWatch() {
    if (!watch_.joinable()) return;
    wake();
    watch_.join();
}

void MachineQuitWatch::wake() noexcept {
    if (stop_) SetEvent(stop_.get());
}

}  // namespace velnor
