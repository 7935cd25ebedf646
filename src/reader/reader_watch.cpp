#include "reader/reader_watch.hpp"

#include <algorithm>

#include "pcsc_call.hpp"
#include "pcsc_turns.hpp"

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What PC/SC answers where it has no change notification: the pseudo reader
// unknown, the call or its states refused, or an answer that names no change.
bool notification_missing(LONG result) {
    return result == SCARD_E_UNKNOWN_READER || result == SCARD_E_UNSUPPORTED_FEATURE ||
           result == SCARD_E_INVALID_VALUE || result == SCARD_E_INVALID_PARAMETER ||
           result == SCARD_F_INTERNAL_ERROR;
}

// The reader is not in the list any more, or PC/SC cannot reach it.
bool reader_away(DWORD state) {
    return (state & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0;
}

}  // namespace

ReaderWatch::Outcome ReaderWatch::wait(const std::string& first_reader, milliseconds longest) {
    const auto deadline = Clock::now() + longest;
    // Stopping is for good: the context goes with it.
    const auto stopped = [this] {
        context_.reset();
        return Outcome::stopped;
    };
    if (stopped_) return stopped();
    if (!context_) {
        try {
            context_.emplace();
        } catch (const PcscError&) {
            // Away, starting or refusing for now: none of it says anything
            // of notification.
            return Outcome::service_lost;
        }
        notification_state_ = SCARD_STATE_UNAWARE;
        watched_reader_.clear();
    }
    if (first_reader != watched_reader_) {
        watched_reader_ = first_reader;
        watched_state_ = SCARD_STATE_UNAWARE;
    }
    const auto handle = static_cast<SCARDCONTEXT>(context_->get());
    // Any other failure is taken for the service going away or restarting.
    const auto fail = [this](const char* action, LONG result) {
        context_.reset();
        if (!notification_missing(result)) return Outcome::service_lost;
        pcsc::fail(action, result);
    };

    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) return Outcome::timed_out;
        pcsc::ReaderState states[2]{};
        states[0].szReader = PNP_NOTIFICATION_READER;
        states[0].dwCurrentState = notification_state_;
        states[1].szReader = watched_reader_.c_str();
        states[1].dwCurrentState = watched_state_;
        const DWORD count = watched_reader_.empty() ? 1 : 2;

        // Its turn at PC/SC: no other call of this process overlaps it, and
        // one that comes meanwhile cancels it (see pcsc_turns.hpp).
        if (!pcsc::begin_watch_turn(handle, [this] { return stopped_.load(); })) return stopped();
        bool stop_asked = false;
        {
            std::lock_guard lock(mutex_);
            in_wait_ = static_cast<std::uintptr_t>(handle);
            stop_asked = stopped_;
        }
        LONG result = SCARD_E_CANCELLED;
        if (!stop_asked) {
            result =
                pcsc::get_status_change(handle, static_cast<DWORD>(left.count()), states, count);
        }
        {
            std::lock_guard lock(mutex_);
            in_wait_.reset();
        }
        pcsc::end_watch_turn();
        wait_ended_.notify_all();
        if (stopped_) return stopped();

        if (result == SCARD_E_TIMEOUT) return Outcome::timed_out;
        if (result == SCARD_E_CANCELLED) continue;  // for another call's turn: wait again
        if (result == SCARD_E_UNKNOWN_READER && count == 2) {
            // The first reader went between the listing and this wait, or
            // PC/SC does not know the pseudo reader: ask of it alone.
            pcsc::ReaderState alone{};
            alone.szReader = PNP_NOTIFICATION_READER;
            alone.dwCurrentState = notification_state_;
            result = pcsc::get_status_change(handle, 0, &alone, 1);
            if (result == SCARD_S_SUCCESS || result == SCARD_E_TIMEOUT) {
                notification_state_ = alone.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
                return Outcome::changed;
            }
        }
        if (result != SCARD_S_SUCCESS) return fail("wait for reader changes", result);

        const DWORD reader_given = watched_state_;
        const bool list_changed = (states[0].dwEventState & SCARD_STATE_CHANGED) != 0;
        const bool reader_changed = count == 2 && (states[1].dwEventState & SCARD_STATE_CHANGED);
        const DWORD reader_now = states[1].dwEventState & ~DWORD{SCARD_STATE_CHANGED};
        const bool reader_went =
            reader_changed && reader_away(reader_now) && !reader_away(watched_state_);
        notification_state_ = states[0].dwEventState & ~DWORD{SCARD_STATE_CHANGED};
        if (count == 2) watched_state_ = reader_now;
        if (list_changed || reader_went) return Outcome::changed;
        // An answer that names no change would make every wait a busy loop.
        if (!reader_changed) return fail("wait for reader changes", SCARD_F_INTERNAL_ERROR);
        // A change of the first reader into the very state it was given is
        // none: a PC/SC that drops the states passed in (Wine's winscard
        // does) says so at once on every call, which would be a busy loop.
        if (reader_now == reader_given)
            return fail("wait for reader changes", SCARD_F_INTERNAL_ERROR);
        // A card came or went on the first reader: the list is the same.
    }
}

void ReaderWatch::stop(milliseconds grace) noexcept {
    stopped_ = true;
    pcsc::wake_watch_turn();
    std::unique_lock lock(mutex_);
    const auto until = Clock::now() + grace;
    while (in_wait_ && Clock::now() < until) {
        SCardCancel(static_cast<SCARDCONTEXT>(*in_wait_));
        wait_ended_.wait_until(lock, std::min(until, Clock::now() + pcsc::CANCEL_RESEND),
                               [this] { return !in_wait_; });
    }
}

}  // namespace velnor
