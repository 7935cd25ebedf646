// Scripting side of the link-time PC/SC fake. A test binary linked with
// velnor_fake_pcsc instead of libpcsclite gets SCard* functions that answer
// from the script set here and record every call. All functions are
// thread-safe; call reset() between tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_pcsc/pcsc_headers.hpp"

namespace velnor::fake_pcsc {

enum class Call {
    establish,   // SCardEstablishContext
    release,     // SCardReleaseContext
    list,        // SCardListReaders, except a successful size query
    list_size,   // SCardListReaders with no buffer, answered with the size
    connect,     // SCardConnect
    transmit,    // SCardTransmit
    disconnect,  // SCardDisconnect
    wait,        // SCardGetStatusChange
    cancel,      // SCardCancel
};

struct CallRecord {
    Call call;
    std::chrono::steady_clock::time_point at;  // when the call began
    LONG result = SCARD_S_SUCCESS;
    std::string reader{};                 // connect: the reader asked for
    std::vector<std::uint8_t> command{};  // transmit: the bytes sent
    bool during_blocked_wait = false;     // a wait was blocked when it began
};

// Handles handed out and not yet given back. Releasing a context also ends
// the card handles opened on it, as pcscd does.
struct Outstanding {
    int contexts = 0;
    int cards = 0;
    int allocations = 0;  // SCARD_AUTOALLOCATE buffers not freed
    bool operator==(const Outstanding&) const = default;
};

// Forgets the whole script and every record: no readers, no failures.
void reset();

// Reader names in listing order. An empty list makes listings answer
// SCARD_E_NO_READERS_AVAILABLE, as pcsc-lite does.
void set_readers(std::vector<std::string> names);

// This reader is plugged in right after the next size query of a listing,
// before the names are fetched: the size just given is then too small.
void plug_in_after_size_query(std::string name);

// A card in the reader's field; every transmit answers `answer` (data and
// status word, possibly fewer than two bytes).
void set_card(const std::string& reader, std::vector<std::uint8_t> answer);
// An empty field: connecting answers SCARD_E_NO_SMARTCARD, and transmits on
// cards already connected answer SCARD_W_REMOVED_CARD.
void remove_card(const std::string& reader);

// The next `times` calls of this kind fail with `result` without doing
// anything (the handle a failing release or disconnect names stays open).
// Call::list and Call::list_size name the same script: it covers every
// SCardListReaders call, size queries included, so one failure fails one
// listing whichever buffer form the caller uses.
void fail_next(Call call, LONG result, int times = 1);
// Every call of this kind fails with `result` until reset().
void fail_always(Call call, LONG result);

// While held, every listing waits before it answers until the release.
void hold_listings();
void release_listings();
// Blocks until a listing is waiting in a hold.
void wait_for_held_listing();

// Until reset(), SCardGetStatusChange takes every state it is given for
// SCARD_STATE_UNAWARE, as a winscard that drops the states passed in does
// (Wine 10's): each call then answers at once that the reader changed.
void forget_given_states();

// Each transmit waits this long before answering (outside the lock).
void set_transmit_delay(std::chrono::milliseconds delay);

// SCardGetStatusChange blocks until a state it was given differs from the
// script, its time-out passes, SCardCancel is called on its context while
// it blocks (a cancel before that is dropped, as pcsc-lite drops it), its
// context is released, or a failure is scripted for Call::wait (which it
// then answers). The PnP notification reader changes when the number of
// readers changes while the call blocks, or when it differs from the number
// in the upper 16 bits of the state given (nothing there: nothing known, as
// in pcsc-lite); its answer carries the number there. A named reader
// that is not listed when the call begins fails it with
// SCARD_E_UNKNOWN_READER, one that goes while it blocks becomes
// SCARD_STATE_UNKNOWN, as in pcsc-lite.
//
// A failure scripted for Call::cancel as SCARD_S_SUCCESS is a cancel that
// PC/SC answers and drops.
//
// Blocks until exactly `waits` calls of SCardGetStatusChange are blocked,
// or `timeout` passes; whether they are.
bool wait_for_blocked_waits(int waits, std::chrono::milliseconds timeout);
// Blocks until `calls` calls of this kind have ended (a wait is recorded
// when it returns), or `timeout` passes; whether they have.
bool wait_for_count(Call call, int calls, std::chrono::milliseconds timeout);

std::vector<CallRecord> calls();
std::vector<CallRecord> calls(Call call);
int count(Call call);
Outstanding outstanding();

}  // namespace velnor::fake_pcsc
