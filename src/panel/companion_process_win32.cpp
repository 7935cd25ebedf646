// The companion process on Windows: started with only the report pipe's
// write end and the raise and quit events inherited, their values on its
// command line; the raise event brings its window to the front, the quit
// event closes it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_handle_win32.hpp"
#include "companion_process.hpp"
#include "panel/companion.hpp"

namespace velnor {
namespace {

constexpr DWORD CLOSE_GRACE_MS = 5000;

std::string error_text(const char* what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

std::wstring handle_number(HANDLE handle) {
    return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
}

// Inheritable by the child, and only by the child it is listed for.
UniqueHandle inheritable_event(bool manual_reset) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    return UniqueHandle(CreateEventW(&inherit, manual_reset, FALSE, nullptr));
}

// What is there to read now, at most limit bytes: the companion has ended,
// or still runs, or a process it started keeps the pipe open; never waits.
std::string read_available(HANDLE pipe, std::size_t limit) {
    std::string read;
    char buffer[512];
    while (read.size() < limit) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            break;
        }
        const std::size_t wanted =
            std::min({static_cast<std::size_t>(available), sizeof buffer, limit - read.size()});
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, static_cast<DWORD>(wanted), &got, nullptr) || got == 0) break;
        read.append(buffer, got);
    }
    return read;
}

}  // namespace

struct CompanionProcess::Impl {
    UniqueHandle process;
    UniqueHandle report;  // the read end
    std::shared_ptr<UniqueHandle> raise_event;
    UniqueHandle quit_event;
    std::optional<DWORD> exit_code;                                    // once ended
    UniqueHandle woken{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto-reset
};

CompanionProcess::CompanionProcess() : impl_(std::make_unique<Impl>()) {}

CompanionProcess::~CompanionProcess() {
    if (impl_->process && !impl_->exit_code) close();
}

Outcome CompanionProcess::start(const std::filesystem::path& program) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return Outcome::failed(error_text("cannot create a pipe"));
    UniqueHandle report_read(read_end), report_write(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    auto raise_event = std::make_shared<UniqueHandle>(inheritable_event(false));
    UniqueHandle quit_event = inheritable_event(true);
    if (!*raise_event || !quit_event)
        return Outcome::failed(error_text("cannot create its events"));

    // Of everything inheritable in this process, the child gets these three.
    HANDLE inherited[] = {write_end, raise_event->get(), quit_event.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes_buffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return Outcome::failed(error_text("cannot prepare its start"));
    struct AttributesGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributesGuard() { DeleteProcThreadAttributeList(list); }
    } attributes_guard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
        return Outcome::failed(error_text("cannot prepare its start"));
    }

    // Windows paths hold no quotes, so quoting the program is enough.
    const auto option = [](const char* name) {  // ASCII
        return L" " + std::wstring(name, name + std::char_traits<char>::length(name)) + L" ";
    };
    std::wstring command = L"\"" + program.wstring() + L"\"" + option(REPORT_FD_OPTION) +
                           handle_number(write_end) + option(PARENT_PID_OPTION) +
                           std::to_wstring(GetCurrentProcessId()) + option(RAISE_EVENT_OPTION) +
                           handle_number(raise_event->get()) + option(QUIT_EVENT_OPTION) +
                           handle_number(quit_event.get());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &started)) {
        const DWORD error = GetLastError();
        const std::u8string name = program.u8string();  // any profile name, unlike the code page
        return Outcome::failed("cannot start " + std::string(name.begin(), name.end()) +
                               " (error " + std::to_string(error) + ")");
    }
    CloseHandle(started.hThread);
    // Started: later children of this process get neither event.
    SetHandleInformation(raise_event->get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(quit_event.get(), HANDLE_FLAG_INHERIT, 0);
    impl_->process.reset(started.hProcess);
    impl_->report = std::move(report_read);
    impl_->raise_event = std::move(raise_event);
    impl_->quit_event = std::move(quit_event);
    return Outcome::done();  // our copy of the write end closes here: the child's is the last
}

std::function<bool()> CompanionProcess::raiser() const {
    return [event = impl_->raise_event] { return event && *event && SetEvent(event->get()); };
}

bool CompanionProcess::ended() {
    if (impl_->exit_code) return true;
    if (WaitForSingleObject(impl_->process.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.get(), &code);
    impl_->exit_code = code;
    return true;
}

void CompanionProcess::wait() {
    const HANDLE handles[] = {impl_->process.get(), impl_->woken.get()};
    // An anonymous pipe cannot be waited on: until the window shows (the
    // first moments), the report is looked at every 100 ms; after that the
    // wait is on the process and the wake alone.
    const bool report_awaited = received_.size() < std::strlen(WINDOW_SHOWN_REPORT);
    WaitForMultipleObjects(impl_->woken ? 2 : 1, handles, FALSE,
                           report_awaited || !impl_->woken ? 100 : INFINITE);
}

void CompanionProcess::wake() {
    if (impl_->woken) SetEvent(impl_->woken.get());
}

void CompanionProcess::close() {
    if (ended()) return;
    SetEvent(impl_->quit_event.get());
    if (WaitForSingleObject(impl_->process.get(), CLOSE_GRACE_MS) != WAIT_OBJECT_0) {
        TerminateProcess(impl_->process.get(), 1);
        WaitForSingleObject(impl_->process.get(), INFINITE);
    }
    ended();
}

std::string CompanionProcess::read_report(std::size_t limit) {
    return read_available(impl_->report.get(), limit);
}

CompanionProcess::End CompanionProcess::end() const {
    const DWORD code = impl_->exit_code.value_or(0);
    // Crashes end with an NTSTATUS, which reads best in hexadecimal.
    char text[16];
    std::snprintf(text, sizeof text, code >= 0x80000000u ? "0x%08lX" : "%lu",
                  static_cast<unsigned long>(code));
    return {static_cast<unsigned long>(code),
            std::string("the panel program ended with status ") + text};
}

}  // namespace velnor
