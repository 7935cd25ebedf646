/*
 * Holds the running or stopping state of a program together with the handlers that others register
 * for quitting and for opening its panel. RunMode and its Registration objects share one Shared
 * block, so a Registration can still remove its entry after the RunMode is gone. Handlers run with
 * the mutex released, which is why loops over them work on copied ids and look each one up again.
 */
#include "common/run_mode.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/callback_slot.hpp"

namespace velnor {

struct RunMode::Registration::Shared {
    enum class Kind { Quit, Window, Mode };
    // Each handler in a slot of its own: its removal clears the slot, which
    // waits for a call under way on another thread.
    using Slot = BasicCallbackSlot<bool>;
    struct Entry {
        Kind kind;
        std::shared_ptr<Slot> slot;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    State state = State::Running;
    std::string quit_reason;
    // Ids only grow and are not reused, so an old id cannot match a newer entry.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> entries;  // in the order registered

    std::uint64_t add(Kind kind, std::function<bool()> call) {
        auto slot = std::make_shared<Slot>();
        // The slot is filled before its entry is published, so no caller finds it unset.
        slot->set(std::move(call));
        std::lock_guard lock(mutex);
        const std::uint64_t id = next_id++;
        entries.emplace(id, Entry{kind, std::move(slot)});
        return id;
    }

    void remove(std::uint64_t id) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex);
            const auto found = entries.find(id);
            // An entry already removed is left alone.
            if (found == entries.end()) return;
            slot = std::move(found->second.slot);
            entries.erase(found);
        }
        // Outside the lock: the call it waits for runs without it.
        slot->clear();
    }

    // Runs the handler of id, if it is still registered, outside the lock.
    bool call(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
        const auto found = entries.find(id);
        if (found == entries.end()) return false;
        // This copy keeps the slot alive if the entry is removed while the lock is open.
        const std::shared_ptr<Slot> slot = found->second.slot;
        lock.unlock();
        bool result = false;
        try {
            // A call that yields no value counts as false, as does one that throws, so one failing
            // handler does not stop the rest.
            result = slot->call().value_or(false);
        } catch (...) {
        }
        // Callers expect the lock held again, but state and entries may have changed meanwhile.
        lock.lock();
        return result;
    }

    std::vector<std::uint64_t> ids_of(Kind kind, bool newest_first) const {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, entry] : entries) {
            if (entry.kind == kind) ids.push_back(id);
        }
        if (newest_first) std::reverse(ids.begin(), ids.end());
        return ids;
    }
};

// The moved-from object has a null shared_, so its reset() does nothing and the entry is removed
// once.
RunMode::Registration::Registration(Registration&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_) {}

RunMode::Registration& RunMode::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The handler held so far is removed before the new one is taken over.
        reset();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
    }
    return *this;
}

void RunMode::Registration::reset() noexcept {
    if (!shared_) return;
    shared_->remove(id_);
    shared_.reset();
}

RunMode::RunMode() : shared_(std::make_shared<Registration::Shared>()) {}

RunMode::~RunMode() = default;

RunMode::State RunMode::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

void RunMode::request_quit(std::string reason) {
    std::unique_lock lock(shared_->mutex);
    // Only the first request counts; later ones, even from a quit handler, keep the first reason
    // and run nothing.
    if (shared_->state != State::Running) return;
    shared_->state = State::Stopping;
    shared_->quit_reason = std::move(reason);
    // Waiters are woken before the handlers run, so they can return while handlers are still
    // working.
    shared_->changed.notify_all();
    // Oldest first, from a snapshot: a handler registered during the loop is not called.
    for (const auto id : shared_->ids_of(Registration::Shared::Kind::Quit, false)) {
        shared_->call(lock, id);
    }
}

std::string RunMode::quit_reason() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->quit_reason;
}

bool RunMode::wait_for_quit_or(const std::function<bool()>& done) const {
    std::unique_lock lock(shared_->mutex);
    // done() runs with the mutex held, so it must not call methods of this object that lock it.
    shared_->changed.wait(lock, [&] { return shared_->state != State::Running || done(); });
    return shared_->state == State::Running;
}

void RunMode::notify() const {
    // Under the lock, so that a waiter between its look and its sleep
    // cannot miss it.
    std::lock_guard lock(shared_->mutex);
    shared_->changed.notify_all();
}

RunMode::Registration RunMode::on_quit(std::function<void()> handler) {
    // Quit handlers return nothing; the wrapper supplies the bool that the slots need.
    return {shared_, shared_->add(Registration::Shared::Kind::Quit, [handler = std::move(handler)] {
                handler();
                return true;
            })};
}

RunMode::Registration RunMode::add_opener(Opener kind, std::function<bool()> opener) {
    using Kind = Registration::Shared::Kind;
    return {shared_,
            shared_->add(kind == Opener::Window ? Kind::Window : Kind::Mode, std::move(opener))};
}

RunMode::OpenOutcome RunMode::open_panel() {
    using Kind = Registration::Shared::Kind;
    std::unique_lock lock(shared_->mutex);
    // Window openers go before Mode ones, newest first within each: with windows 1 and 3 and mode
    // 2, the order is 3, 1, 2.
    for (const Kind kind : {Kind::Window, Kind::Mode}) {
        for (const auto id : shared_->ids_of(kind, true)) {
            // Checked before each call, since a quit may have come while the previous opener ran
            // unlocked.
            if (shared_->state != State::Running) return OpenOutcome::Stopping;
            if (shared_->call(lock, id)) return OpenOutcome::Opened;
        }
    }
    return shared_->state == State::Running ? OpenOutcome::Refused : OpenOutcome::Stopping;
}

// Tries window openers alone and, unlike open_panel(), does so even when stopping.
bool RunMode::raise_window() {
    std::unique_lock lock(shared_->mutex);
    for (const auto id : shared_->ids_of(Registration::Shared::Kind::Window, true)) {
        if (shared_->call(lock, id)) return true;
    }
    return false;
}

}  // namespace velnor
