// One bridge per user on Win32: a named mutex in the session's namespace,
// its name holding the user's SID, owned for the process's life. Windows
// drops it when the process ends, however it ends. A later start hands over
// through named events beside it: it signals "start", and the running
// bridge answers "opened" or "refused". All of them are this user's alone
// (instance_security_win32.cpp); one another account made is not trusted.
#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/unique_handle.hpp"
#include "instance_security_win32.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

// How long a later start waits for the running bridge's answer.
constexpr DWORD ANSWER_WAIT_MS = 5000;

struct HandoverEvents {
    UniqueHandle start, opened, refused;
    std::wstring foreign;  // the name of one another account made, if any
    bool complete() const { return start && opened && refused; }
};

// Whether a create that found the object (or was denied it: ours would let
// us in) found one this user did not make; error: the create's last error.
bool found_foreign(HANDLE object, DWORD error, const ProcessUser& user) {
    if (!object) return error == ERROR_ACCESS_DENIED;
    return error == ERROR_ALREADY_EXISTS && !owned_by(object, user);
}

// Created or, when the running bridge made them, opened; auto-reset, so
// that a signal waits for its one waiter. A foreign one is not used.
HandoverEvents handover_events(const std::wstring& base, const ProcessUser& user,
                               UserOnlySecurity& security) {
    HandoverEvents events;
    const auto event = [&](const wchar_t* suffix) {
        const std::wstring name = base + suffix;
        UniqueHandle handle(CreateEventW(security.attributes(), FALSE, FALSE, name.c_str()));
        if (found_foreign(handle.get(), GetLastError(), user)) {
            events.foreign = name;
            return UniqueHandle();
        }
        return handle;
    };
    events.start = event(L"-start");
    events.opened = event(L"-opened");
    events.refused = event(L"-refused");
    return events;
}

std::string foreign_object(const std::wstring& name) {
    std::string text(name.begin(), name.end());  // "Local\velnor-bridge-S-1-...": ASCII
    return text + " belongs to another account: not trusted (a possible attack)";
}

// The first bridge's listener; it owns the events for the process's life.
void serve(HandoverEvents events, AnotherStartHandler on_another_start) {
    for (;;) {
        if (WaitForSingleObject(events.start.get(), INFINITE) != WAIT_OBJECT_0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        SetEvent(on_another_start() ? events.opened.get() : events.refused.get());
    }
}

// This start's side: "opened" when the running bridge shows its panel.
std::string hand_over(const HandoverEvents& events) {
    if (!events.complete() || !SetEvent(events.start.get())) return "";
    const HANDLE answers[] = {events.opened.get(), events.refused.get()};
    const DWORD answer = WaitForMultipleObjects(2, answers, FALSE, ANSWER_WAIT_MS);
    return answer == WAIT_OBJECT_0 ? "opened" : "";
}

}  // namespace

std::filesystem::path instance_directory(const std::filesystem::path& state_dir) {
    return state_dir;  // unused: the mutex lives in the session's namespace
}

InstanceClaim claim_single_instance(const std::filesystem::path&,
                                    AnotherStartHandler on_another_start) {
    const ProcessUser user = process_user();
    if (!user.known()) return {InstanceRole::Unchecked, "cannot read this user's SID"};
    UserOnlySecurity security(user);
    const std::wstring name = L"Local\\velnor-bridge-" + user.text;
    // Before the mutex: a start that comes while this one starts up finds
    // them, and its signal waits for the listener.
    HandoverEvents events = handover_events(name, user, security);
    // Never closed: held until the process ends.
    const HANDLE mutex = CreateMutexW(security.attributes(), TRUE, name.c_str());
    const DWORD created = GetLastError();
    if (found_foreign(mutex, created, user)) {
        // Someone else's object must not end this start as "already running".
        if (mutex) CloseHandle(mutex);
        return {InstanceRole::First, "the instance mutex " + foreign_object(name) +
                                         "; this bridge runs without the single-instance check"};
    }
    if (!mutex) {
        return {InstanceRole::Unchecked,
                "cannot create the instance mutex (error " + std::to_string(created) + ")"};
    }
    if (created == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return {InstanceRole::HandedOver, hand_over(events)};
    }
    if (!events.foreign.empty()) {
        return {InstanceRole::First,
                "later starts cannot hand over: the event " + foreign_object(events.foreign)};
    }
    if (!events.complete()) {
        return {InstanceRole::First, "later starts cannot hand over: its events cannot be made"};
    }
    try {
        std::thread(serve, std::move(events), std::move(on_another_start)).detach();
    } catch (const std::system_error& error) {
        return {InstanceRole::First, std::string("later starts cannot hand over: ") + error.what()};
    }
    return {InstanceRole::First, ""};
}

}  // namespace velnor
