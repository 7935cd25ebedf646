// One bridge per user on Win32: a named mutex in the session's namespace,
// its name holding the user's SID, owned for the process's life. Windows
// drops it when the process ends, however it ends. A later start hands over
// through named events beside it: it signals "start", and the running
// bridge answers "opened", "refused" or, once it has begun to stop,
// "stopping": that start then waits for the mutex and runs. All of them are
// this user's alone (instance_security_win32.cpp); one another account made
// is not trusted.
#include <windows.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/this_thread.hpp"
#include "common/unique_handle_win32.hpp"
#include "instance_security_win32.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

// How long a later start waits for the running bridge's answer.
constexpr DWORD ANSWER_WAIT_MS = 5000;

// What a create found under the name when it is not to be trusted.
enum class Squatter {
    None,
    OtherAccount,  // an object this user did not make (or was denied: ours would let us in)
    OtherKind,     // an object of another type holds the name
};

struct HandoverEvents {
    UniqueHandle start, opened, refused, stopping;
    Squatter squatter = Squatter::None;  // of the one not to be trusted, if any
    std::wstring foreign;                // and its name
    bool complete() const { return start && opened && refused && stopping; }
};

// error: the create's last error.
Squatter squatter_of(HANDLE object, DWORD error, const ProcessUser& user) {
    if (!object) {
        if (error == ERROR_ACCESS_DENIED) return Squatter::OtherAccount;
        // What Windows answers when the name is an object of another type.
        if (error == ERROR_INVALID_HANDLE) return Squatter::OtherKind;
        return Squatter::None;
    }
    return error == ERROR_ALREADY_EXISTS && !owned_by(object, user) ? Squatter::OtherAccount
                                                                    : Squatter::None;
}

// Created or, when the running bridge made them, opened; auto-reset, so
// that a signal waits for its one waiter. A foreign one is not used.
HandoverEvents handover_events(const std::wstring& base, const ProcessUser& user,
                               UserOnlySecurity& security) {
    HandoverEvents events;
    const auto event = [&](const wchar_t* suffix) {
        const std::wstring name = base + suffix;
        UniqueHandle handle(CreateEventW(security.attributes(), FALSE, FALSE, name.c_str()));
        if (const Squatter squatter = squatter_of(handle.get(), GetLastError(), user);
            squatter != Squatter::None) {
            events.foreign = name;
            events.squatter = squatter;
            return UniqueHandle();
        }
        return handle;
    };
    events.start = event(L"-start");
    events.opened = event(L"-opened");
    events.refused = event(L"-refused");
    events.stopping = event(L"-stopping");
    return events;
}

std::string foreign_object(const std::wstring& name, Squatter squatter) {
    std::string text(name.begin(), name.end());  // "Local\velnor-bridge-S-1-...": ASCII
    return text +
           (squatter == Squatter::OtherKind ? " is taken by an object of another kind"
                                            : " belongs to another account") +
           ": not trusted (a possible attack)";
}

// The first bridge's listener, until stop is set.
void serve(const HandoverEvents& events, HANDLE stop, const AnotherStartHandler& on_another_start) {
    const HANDLE wanted[] = {stop, events.start.get()};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, wanted, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) return;
        if (woken != WAIT_OBJECT_0 + 1) {
            if (WaitForSingleObject(stop, 1000) == WAIT_OBJECT_0) return;
            continue;
        }
        const RunMode::OpenOutcome outcome = answer_another_start(on_another_start);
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

}  // namespace

struct InstanceHold::Impl {
    UniqueHandle mutex;  // owned by the thread that claimed it, which lets it go here
    HandoverEvents events;
    UniqueHandle stop;
    std::thread server;

    ~Impl() {
        if (server.joinable()) {
            SetEvent(stop.get());
            server.join();
        }
        // A start waiting for it runs now, not only once this process has ended.
        if (mutex) ReleaseMutex(mutex.get());
    }
};

void InstanceHold::Deleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

void InstanceHold::begin_release() noexcept {
    if (held_ && held_->stop) SetEvent(held_->stop.get());
}

namespace {

InstanceClaim serve_from_now(UniqueHandle mutex, HandoverEvents events,
                             AnotherStartHandler on_another_start, HandOverOutcome outcome) {
    InstanceHold::Held held(new InstanceHold::Impl);
    held->mutex = std::move(mutex);
    const auto unreachable = [&](std::string why) {
        return InstanceClaim{InstanceRole::FirstUnreachable, outcome,
                             "later starts cannot hand over: " + std::move(why),
                             InstanceHold(std::move(held))};
    };
    if (events.squatter != Squatter::None)
        return unreachable("the event " + foreign_object(events.foreign, events.squatter));
    if (!events.complete()) return unreachable("its events cannot be made");
    held->events = std::move(events);
    held->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!held->stop) return unreachable("its events cannot be made");
    try {
        held->server = std::thread([&events = held->events, stop = held->stop.get(),
                                    handler = std::move(on_another_start)] {
            name_this_thread("velnor-handover");
            serve(events, stop, handler);
        });
    } catch (const std::system_error& error) {
        return unreachable(error.what());
    }
    return {InstanceRole::First, outcome, "", InstanceHold(std::move(held))};
}

}  // namespace

InstanceClaim claim_single_instance(const std::filesystem::path&,
                                    AnotherStartHandler on_another_start) {
    const ProcessUser user = process_user();
    if (!user.known())
        return {InstanceRole::Unchecked, HandOverOutcome::None, "cannot read this user's SID"};
    UserOnlySecurity security(user);
    const std::wstring name = L"Local\\velnor-bridge-" + user.text;
    // Before the mutex: a start that comes while this one starts up finds
    // them, and its signal waits for the listener.
    HandoverEvents events = handover_events(name, user, security);
    // Held until the claim's hold goes (or the process ends, however it ends).
    UniqueHandle mutex(CreateMutexW(security.attributes(), TRUE, name.c_str()));
    const DWORD created = GetLastError();
    if (const Squatter squatter = squatter_of(mutex.get(), created, user);
        squatter != Squatter::None) {
        // Someone else's object must not end this start as "already running".
        return {InstanceRole::Unchecked, HandOverOutcome::None,
                "the instance mutex " + foreign_object(name, squatter) +
                    "; this bridge runs without the single-instance check"};
    }
    if (!mutex) {
        return {InstanceRole::Unchecked, HandOverOutcome::None,
                "cannot create the instance mutex (error " + std::to_string(created) + ")"};
    }
    if (created != ERROR_ALREADY_EXISTS)
        return serve_from_now(std::move(mutex), std::move(events), std::move(on_another_start),
                              HandOverOutcome::None);
    const HandOverOutcome outcome = hand_over(events);
    if (outcome != HandOverOutcome::WaitedForStop) return {InstanceRole::HandedOver, outcome, {}};
    // It takes no hand-over any more: run once it has ended (its mutex is
    // then released or abandoned to this start).
    const DWORD waited = WaitForSingleObject(mutex.get(), INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return {
            InstanceRole::Unchecked, HandOverOutcome::None,
            "cannot wait for the instance mutex (error " + std::to_string(GetLastError()) + ")"};
    }
    return serve_from_now(std::move(mutex), std::move(events), std::move(on_another_start),
                          outcome);
}

}  // namespace velnor
