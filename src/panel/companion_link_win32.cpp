// The companion's side of the link on Windows: the report pipe and the raise
// and quit events are handles inherited from the program, the parent is
// watched through a handle to its process.
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/this_thread.hpp"
#include "common/unique_handle_win32.hpp"
#include "engine_environment.hpp"
#include "link_handlers.hpp"
#include "panel/companion.hpp"

namespace velnor {
namespace {

std::optional<std::uintptr_t> parse_number(std::string_view text) {
    std::uintptr_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

HANDLE as_handle(std::optional<std::uintptr_t> value) {
    return value && *value ? reinterpret_cast<HANDLE>(*value) : nullptr;
}

// The link's thread: the quit event and the parent's end close the window;
// the raise event (auto-reset) shows it, as often as it comes.
LinkEvent next_event(const std::vector<HANDLE>& waited, std::size_t closing) {
    const DWORD woken =
        WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(), FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 || woken >= WAIT_OBJECT_0 + waited.size())
        return LinkEvent::End;  // ended by the owner, or a handle went bad
    return woken - WAIT_OBJECT_0 <= closing ? LinkEvent::Quit : LinkEvent::Raise;
}

}  // namespace

struct CompanionLink::Impl {
    HANDLE report = nullptr;
    HANDLE raise_event = nullptr;
    HANDLE quit_event = nullptr;
    std::optional<DWORD> parent_pid;
    HANDLE parent = nullptr;
    LinkHandlers handlers;
    UniqueHandle end_event;  // set: the link's thread ends
    std::thread watcher;

    void end_watch() {
        if (!watcher.joinable()) return;
        SetEvent(end_event.get());
        watcher.join();
    }
    // The inherited handles close with the process: they are the
    // program's to signal as long as this process runs.
    ~Impl() { end_watch(); }
};

CompanionLink::CompanionLink(int argc, char** argv) : impl_(std::make_unique<Impl>()) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name = argv[i];
        const std::optional<std::uintptr_t> value = parse_number(argv[i + 1]);
        if (name == REPORT_FD_OPTION) {
            impl_->report = as_handle(value);
        } else if (name == RAISE_EVENT_OPTION) {
            impl_->raise_event = as_handle(value);
        } else if (name == QUIT_EVENT_OPTION) {
            impl_->quit_event = as_handle(value);
        } else if (name == PARENT_PID_OPTION && value && *value <= MAXDWORD) {
            impl_->parent_pid = static_cast<DWORD>(*value);
        } else {
            continue;
        }
        ++i;
    }
}

CompanionLink::~CompanionLink() {
    unwatch();
}

void CompanionLink::unwatch() {
    impl_->handlers.clear();
    impl_->end_watch();
}

// Qt for Windows has the one display platform.
void CompanionLink::prepare_process(const char* quiet_chromium_flags, const std::string&) {
    const EngineEnvironment engine = engine_environment_of_process(quiet_chromium_flags);
    _putenv_s(ENGINE_FLAGS_VARIABLE, engine.chromium_flags.c_str());
    // An empty value removes the variable.
    _putenv_s(ENGINE_DEBUGGING_VARIABLE,
              engine.remote_debugging ? engine.remote_debugging->c_str() : "");
    for (const auto& note : engine.notes) std::fprintf(stderr, "%s\n", note.c_str());
}

bool CompanionLink::bind_to_parent() {
    if (!impl_->parent_pid) return true;
    impl_->parent = OpenProcess(SYNCHRONIZE, FALSE, *impl_->parent_pid);
    if (!impl_->parent) return false;
    return WaitForSingleObject(impl_->parent, 0) == WAIT_TIMEOUT;
}

void CompanionLink::report_failure(const std::string& why) {
    if (!impl_->report) {
        std::fprintf(stderr, "velnor-panel: %s\n", why.c_str());
        return;
    }
    DWORD written = 0;
    WriteFile(impl_->report, why.data(), static_cast<DWORD>(why.size()), &written, nullptr);
    CloseHandle(impl_->report);
    impl_->report = nullptr;
}

void CompanionLink::report_shown() {
    if (!impl_->report) return;
    DWORD written = 0;
    WriteFile(impl_->report, WINDOW_SHOWN_REPORT,
              static_cast<DWORD>(std::strlen(WINDOW_SHOWN_REPORT)), &written, nullptr);
    CloseHandle(impl_->report);
    impl_->report = nullptr;
}

void CompanionLink::watch(std::function<void()> on_quit, std::function<void()> on_raise) {
    impl_->handlers.quit.set(std::move(on_quit));
    impl_->handlers.raise.set(std::move(on_raise));
    if (impl_->watcher.joinable()) return;
    // The end event first, then what closes the window, then the raise.
    std::vector<HANDLE> closing;
    for (HANDLE handle : {impl_->quit_event, impl_->parent}) {
        if (handle) closing.push_back(handle);
    }
    if (closing.empty() && !impl_->raise_event) return;
    impl_->end_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl_->end_event) return;
    std::vector<HANDLE> waited{impl_->end_event.get()};
    waited.insert(waited.end(), closing.begin(), closing.end());
    if (impl_->raise_event) waited.push_back(impl_->raise_event);
    try {
        impl_->watcher = std::thread(
            [waited = std::move(waited), closing = closing.size(), &handlers = impl_->handlers] {
                name_this_thread("velnor-panellink");
                serve_link([&] { return next_event(waited, closing); }, handlers);
            });
    } catch (const std::system_error&) {
    }
}

}  // namespace velnor
