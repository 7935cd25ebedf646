// One bridge per user on Win32: a named mutex in the session's namespace,
// its name holding the user's SID, owned for the process's life. Windows
// drops it when the process ends, however it ends. A later start hands over
// through named events beside it: it signals "start", and the running
// bridge answers "opened", "refused" or, once it has begun to stop,
// "stopping": that start then waits for the mutex and runs.
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/unique_handle.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    return text;
}

// How long a later start waits for the running bridge's answer.
constexpr DWORD ANSWER_WAIT_MS = 5000;

struct HandoverEvents {
    UniqueHandle start, opened, refused, stopping;
    bool complete() const { return start && opened && refused && stopping; }
};

// Created or, when the running bridge made them, opened; auto-reset, so
// that a signal waits for its one waiter.
HandoverEvents handover_events(const std::wstring& base) {
    const auto event = [&base](const wchar_t* suffix) {
        return UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, (base + suffix).c_str()));
    };
    return {event(L"-start"), event(L"-opened"), event(L"-refused"), event(L"-stopping")};
}

// The first bridge's listener; it owns the events for the process's life.
void serve(HandoverEvents events, AnotherStartHandler on_another_start) {
    for (;;) {
        if (WaitForSingleObject(events.start.get(), INFINITE) != WAIT_OBJECT_0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        RunMode::OpenOutcome outcome = RunMode::OpenOutcome::Refused;
        try {
            if (on_another_start) outcome = on_another_start();
        } catch (const std::exception&) {
        }
        SetEvent(outcome == RunMode::OpenOutcome::Opened     ? events.opened.get()
                 : outcome == RunMode::OpenOutcome::Stopping ? events.stopping.get()
                                                             : events.refused.get());
    }
}

// This start's side: what the running bridge answered.
HandOverOutcome hand_over(const HandoverEvents& events) {
    if (!events.complete() || !SetEvent(events.start.get())) return HandOverOutcome::Unreachable;
    const HANDLE answers[] = {events.opened.get(), events.refused.get(), events.stopping.get()};
    switch (WaitForMultipleObjects(3, answers, FALSE, ANSWER_WAIT_MS)) {
        case WAIT_OBJECT_0:
            return HandOverOutcome::Opened;
        case WAIT_OBJECT_0 + 1:
            return HandOverOutcome::Refused;
        case WAIT_OBJECT_0 + 2:
            return HandOverOutcome::WaitedForStop;
        default:
            return HandOverOutcome::Unreachable;
    }
}

InstanceClaim serve_from_now(HandoverEvents events, AnotherStartHandler on_another_start,
                             HandOverOutcome outcome) {
    if (!events.complete()) {
        return {InstanceRole::First, outcome,
                "later starts cannot hand over: its events cannot be made"};
    }
    try {
        std::thread(serve, std::move(events), std::move(on_another_start)).detach();
    } catch (const std::system_error& error) {
        return {InstanceRole::First, outcome,
                std::string("later starts cannot hand over: ") + error.what()};
    }
    return {InstanceRole::First, outcome, ""};
}

}  // namespace

InstanceClaim claim_single_instance(const std::filesystem::path&,
                                    AnotherStartHandler on_another_start) {
    const std::wstring sid = current_user_sid();
    if (sid.empty())
        return {InstanceRole::Unchecked, HandOverOutcome::None, "cannot read this user's SID"};
    const std::wstring name = L"Local\\velnor-bridge-" + sid;
    // Before the mutex: a start that comes while this one starts up finds
    // them, and its signal waits for the listener.
    HandoverEvents events = handover_events(name);
    // Never closed: held until the process ends.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!mutex) {
        return {InstanceRole::Unchecked, HandOverOutcome::None,
                "cannot create the instance mutex (error " + std::to_string(GetLastError()) + ")"};
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return serve_from_now(std::move(events), std::move(on_another_start),
                              HandOverOutcome::None);
    const HandOverOutcome outcome = hand_over(events);
    if (outcome != HandOverOutcome::WaitedForStop) {
        CloseHandle(mutex);
        return {InstanceRole::HandedOver, outcome, {}};
    }
    // It takes no hand-over any more: run once it has ended (its mutex is
    // then abandoned to this start).
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return {
            InstanceRole::Unchecked, HandOverOutcome::None,
            "cannot wait for the instance mutex (error " + std::to_string(GetLastError()) + ")"};
    }
    return serve_from_now(std::move(events), std::move(on_another_start), outcome);
}

}  // namespace velnor
