// The program's own process on Win32: a GUI-subsystem program (no console
// pops up from the Start menu or the Run key) that shows its log in the
// terminal it was started from, and ends on Ctrl+C, Ctrl+Break or a closed
// console as on a POSIX signal, or when an administrator asks every bridge
// on the machine to quit (machine_quit_win32.hpp).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "machine_quit_win32.hpp"
#include "process_setup.hpp"

namespace velnor {
namespace {

// The console's handler takes no context: set once, before it is installed.
RunMode* quit_target = nullptr;
void (*end_at_once)(const std::string& reason) = nullptr;

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        default:
            return "the console's closing";
    }
}

// Whether the handle the process was given for this stream leads somewhere
// (a pipe or a file of a redirected start).
bool inherited(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            static LONG seen = 0;
            if (InterlockedIncrement(&seen) > 1) {
                // The second request ends the process at once.
                end_at_once(std::string("a second ") + event_name(event));
                std::fflush(stdout);
                std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT));
            }
            quit_target->request_quit(event_name(event));
            // Windows ends the process when this returns from a close; the
            // main thread ends it first, after the last report.
            if (event == CTRL_CLOSE_EVENT) Sleep(10000);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

void prepare_process_end() {
    // WinHTTP and WinSCard are the system's: no library clean-up of ours runs
    // at the end.
}

void prepare_output() {
    const bool out_given = inherited(STD_OUTPUT_HANDLE);
    const bool err_given = inherited(STD_ERROR_HANDLE);
    // A GUI-subsystem program gets no console; started from a terminal, it
    // joins the terminal's. Output redirected to a pipe or a file stays there.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!out_given) std::freopen("CONOUT$", "w", stdout);
        if (!err_given) std::freopen("CONOUT$", "w", stderr);
    }
    // The log lines (the banner's frame among them) are UTF-8.
    SetConsoleOutputCP(CP_UTF8);
}

struct QuitRequests::Impl {
    explicit Impl(MachineQuitWatch watch) : machine_quit(std::move(watch)) {}
    MachineQuitWatch machine_quit;

    // The console's requests go back to Windows' own handling.
    ~Impl() { SetConsoleCtrlHandler(on_console_event, FALSE); }
};

void QuitRequests::Deleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

void QuitRequests::begin_end() noexcept {
    if (watches_) watches_->machine_quit.wake();
}

QuitRequests start_quit_requests(RunMode& run_mode,
                                 void (*ending_at_once)(const std::string& reason)) {
    quit_target = &run_mode;
    end_at_once = ending_at_once;
    // A process may start with Ctrl+C ignored (a GUI-subsystem start, a new
    // process group); the handler is to see it all the same.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return QuitRequests(
        QuitRequests::Watches(new QuitRequests::Impl(watch_machine_quit_request(run_mode))));
}

unsigned long current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace velnor
