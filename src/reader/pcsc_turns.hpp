// Whose turn it is at PC/SC in this process. pcsc-lite 1.9 keeps the
// readers' states in one process-wide table that calls on different
// contexts refresh under per-context locks only (pcsc-lite 2 adds a lock of
// its own): the calls that refresh it, the context calls beside them, and a
// reader watch's blocking wait must not overlap. The short calls take turns
// under one lock; the watch's wait, which can block for long, waits until
// no such call is under way, and a call that comes while it waits cancels
// the wait and lets it wait again afterwards. Exchanges with a card take no
// turn, so no read waits for a slow card in another read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pcsc_api.hpp"

namespace velnor::pcsc {

// How often a cancel is sent again while the wait it is meant for has not
// ended: pcsc-lite drops a cancel that arrives before the wait has begun to
// block (it answers success and does nothing), and nothing says so.
inline constexpr std::chrono::milliseconds CANCEL_RESEND{50};

// Holds a short call's turn: no watch waits in PC/SC meanwhile.
class CallTurn {
  public:
    CallTurn();  // cancels a waiting watch and returns once it has let go
    ~CallTurn();
    CallTurn(const CallTurn&) = delete;
    CallTurn& operator=(const CallTurn&) = delete;

  private:
    std::lock_guard<std::mutex> calls_;  // one short call at a time
};

template <typename Call>
LONG serialized(Call call) {
    const CallTurn turn;
    return call();
}

// The watch's side: blocks until no short call is under way, then marks
// `context` as the one a wait is about to block on; false (and nothing
// marked) once `stopped` says so.
bool begin_watch_turn(std::uintptr_t context, const std::function<bool()>& stopped);
// The wait has returned.
void end_watch_turn();
// Wakes a watch blocked in begin_watch_turn to look at `stopped` again.
void wake_watch_turn();

}  // namespace velnor::pcsc
