// The SCard* entry points of pcsc-lite, answered from the script kept here.
// Signatures come from the real <PCSC/winscard.h>, so a mismatch with the
// library the product links fails to compile.

#include "fake_pcsc/fake_pcsc.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace velnor::fake_pcsc {
namespace {

// Answers PC/SC calls inside the test process from a script of readers, cards, failures and
// delays, and keeps a record of the calls for tests to inspect. Script functions and SCard* entry
// points share one State under one mutex. The recorded entry points first take a scripted failure,
// then check their arguments, then act, and leave through record(). A blocked SCardGetStatusChange
// sleeps on the shared condition and looks at the script again whenever it is notified. Held
// listings sleep on a condition of their own, so they must be released separately.
struct Failure {
    // Success is allowed too: the call then reports success without having done its work.
    LONG result = SCARD_S_SUCCESS;
    int remaining = 0;  // < 0: always
};

// A connection remembers its context, so that releasing the context drops it, and the reader's
// name. The card is looked up by that name on each use, so a card swapped under an open handle
// answers with its own bytes.
struct CardHandle {
    SCARDCONTEXT context;
    std::string reader;
};

// Apart from the conditions, the members are touched only with the mutex held. reset() empties the
// script and the records but leaves blocked, held_listings and the two handle counters alone,
// because threads may still be inside a call.
struct State {
    std::mutex mutex;
    // Notified on every change of the script, the contexts or the blocked waits.
    std::condition_variable changed;
    // Contexts a wait is blocked on, and whether it was cancelled meanwhile.
    std::multimap<SCARDCONTEXT, bool*> blocked;
    // SCardListReaders hands the names out in this order.
    std::vector<std::string> readers;
    // Kept apart from the readers, so a card can be set for a reader that is not plugged in and is
    // still there when the reader returns.
    std::map<std::string, std::vector<std::uint8_t>> cards;  // reader -> answer
    // Keys pass through script_key, so list_size never occurs here.
    std::map<Call, Failure> failures;
    std::chrono::milliseconds transmit_delay{0};
    bool forget_given_states = false;
    // In order of completion, since a call is added when it returns; the start time is inside the
    // record.
    std::vector<CallRecord> records;
    std::set<SCARDCONTEXT> contexts;
    std::map<SCARDHANDLE, CardHandle> card_handles;
    // Buffers handed out through SCARD_AUTOALLOCATE and not yet given back with SCardFreeMemory.
    std::set<const void*> allocations;
    std::optional<std::string> plugged_after_size_query;
    bool hold_listings = false;
    // Listings parked at this moment, not a total.
    int held_listings = 0;
    std::condition_variable listings_changed;
    // Distinct ranges, so a card handle passed as a context is caught.
    SCARDCONTEXT next_context = 0x1000;
    // Neither counter is turned back by reset(), so a handle kept from an earlier test does not
    // become valid again.
    SCARDHANDLE next_card = 0x50000;
};

State& state() {
    // Never deleted, so the mutex and the conditions outlive static destruction.
    static auto* instance = new State;  // used by threads abandoned at exit
    return *instance;
}

// Listing failures are scripted once for both listing record kinds.
Call script_key(Call call) {
    // For example, a failure scripted for list_size is stored under list and hits the next
    // SCardListReaders of either form.
    return call == Call::list_size ? Call::list : call;
}

// Returns nothing when the call should go on normally. With a count of 2, two calls get the result
// (2 to 1, 1 to 0) and the third proceeds; a negative count is never used up. The caller holds the
// mutex.
std::optional<LONG> take_failure(State& s, Call call) {
    auto it = s.failures.find(call);
    if (it == s.failures.end() || it->second.remaining == 0) return std::nullopt;
    if (it->second.remaining > 0) --it->second.remaining;
    return it->second.result;
}

// Sets the result, stores the entry and passes the result through, so an entry point can record
// and return in one statement. The caller holds the mutex.
LONG record(State& s, CallRecord entry, LONG result) {
    entry.result = result;
    s.records.push_back(std::move(entry));
    s.changed.notify_all();  // for wait_for_count
    return result;
}

CallRecord begin(const State& s, Call call) {
    CallRecord entry{call, std::chrono::steady_clock::now()};
    // True for a wait on any context. A wait begins its own entry before it joins the blocked
    // ones, so it flags only other waits.
    entry.during_blocked_wait = !s.blocked.empty();
    return entry;
}

// Wakes blocked waits to look at the script again once a change is made
// (declared after the change's lock, so it runs before the lock is let go:
// nothing touches the condition after the lock has been given back).
struct ScriptChange {
    ScriptChange() = default;
    ScriptChange(const ScriptChange&) = delete;
    ScriptChange& operator=(const ScriptChange&) = delete;
    ~ScriptChange() { state().changed.notify_all(); }
};

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    // Buffers the code under test has not freed are released here; a pointer to one is dangling
    // from now on.
    for (const void* p : s.allocations) std::free(const_cast<void*>(p));
    s.readers.clear();
    s.cards.clear();
    s.failures.clear();
    s.transmit_delay = std::chrono::milliseconds{0};
    s.forget_given_states = false;
    s.records.clear();
    // Waits that are still blocked wake after this. One that named a reader sees it as unknown and
    // returns success; one that finds no change discovers that its context is gone and returns
    // SCARD_E_INVALID_HANDLE.
    s.contexts.clear();
    s.card_handles.clear();
    s.allocations.clear();
    s.plugged_after_size_query.reset();
    s.hold_listings = false;
    // ScriptChange notifies only the other condition, so parked listings need this to wake.
    s.listings_changed.notify_all();
}

// From now on a listing parks at its very start, size queries included. It shows up in the records
// only after it has been released.
void hold_listings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hold_listings = true;
}

void release_listings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hold_listings = false;
    s.listings_changed.notify_all();
}

// Has no time-out: it returns at once when a listing is already parked, and otherwise blocks until
// one arrives.
void wait_for_held_listing() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.listings_changed.wait(lock, [&] { return s.held_listings > 0; });
}

// Makes the list grow between the two calls of a caller that asks for the size first. With reader
// "A" the size query says 3; if "BC" is then plugged in, the fetch needs 6 and gets
// SCARD_E_INSUFFICIENT_BUFFER. It works once per call of this function.
void plug_in_after_size_query(std::string name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    s.plugged_after_size_query = std::move(name);
}

// Replaces the whole list and leaves cards and open handles alone.
void set_readers(std::vector<std::string> names) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    s.readers = std::move(names);
}

// The answer is handed out unchanged, so it must already contain the status word.
void set_card(const std::string& reader, std::vector<std::uint8_t> answer) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    s.cards[reader] = std::move(answer);
}

// Open handles to the reader survive; a transmit on one then returns SCARD_W_REMOVED_CARD.
void remove_card(const std::string& reader) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    s.cards.erase(reader);
}

void fail_next(Call call, LONG result, int times) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    // Replaces what was scripted for this call before. Zero or less is stored as 0, which cancels
    // an earlier script; a negative number would otherwise mean always.
    s.failures[script_key(call)] = Failure{result, std::max(times, 0)};
}

// Lasts until reset() or until fail_next replaces it. Scripted for a wait, it also ends waits that
// are already blocked, since the change wakes them.
void fail_always(Call call, LONG result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    s.failures[script_key(call)] = Failure{result, -1};
}

void forget_given_states() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Stays on until reset(). A listed reader then counts as changed at every look, so a wait that
    // names one returns at once.
    s.forget_given_states = true;
}

void set_transmit_delay(std::chrono::milliseconds delay) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.transmit_delay = delay;
}

std::vector<CallRecord> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.records;
}

std::vector<CallRecord> calls(Call call) {
    std::vector<CallRecord> all = calls();
    // Works on the copy that calls() made under the lock, so no lock is needed here.
    std::erase_if(all, [call](const CallRecord& r) { return r.call != call; });
    return all;
}

int count(Call call) {
    return static_cast<int>(calls(call).size());
}

// Counts the records since the last reset, not since this call, so calls already made can satisfy
// it at once. Returns false on a time-out.
bool wait_for_count(Call call, int calls, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        return std::count_if(s.records.begin(), s.records.end(),
                             [call](const CallRecord& r) { return r.call == call; }) >= calls;
    });
}

// The number must match exactly, so passing 0 waits until no wait is blocked any more.
bool wait_for_blocked_waits(int waits, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout,
                              [&] { return static_cast<int>(s.blocked.size()) == waits; });
}

// All three are zero when everything was given back. Releasing a context also drops its card
// handles, but not the buffers.
Outstanding outstanding() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return Outstanding{static_cast<int>(s.contexts.size()), static_cast<int>(s.card_handles.size()),
                       static_cast<int>(s.allocations.size())};
}

}  // namespace velnor::fake_pcsc

using namespace velnor::fake_pcsc;

namespace {

// Copies a NUL-terminated multi-string (or a single string) to the caller in
// any of pcsc-lite's three buffer forms: size query, autoallocate, caller's buffer.
LONG hand_out(State& s, const std::string& text, LPSTR buffer, LPDWORD length, bool* size_query) {
    *size_query = false;
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    // The terminators are part of the text and are counted, as callers expect from PC/SC.
    const auto needed = static_cast<DWORD>(text.size());
    // Tested before the autoallocate form, so a null buffer is a size query whatever the length
    // holds.
    if (buffer == nullptr) {
        *size_query = true;
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    // In this form the buffer argument is really the address of a char pointer, which receives the
    // new block. malloc matches the free in SCardFreeMemory and reset().
    if (*length == SCARD_AUTOALLOCATE) {
        char* copy = static_cast<char*>(std::malloc(text.size()));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, text.data(), text.size());
        s.allocations.insert(copy);
        *reinterpret_cast<char**>(buffer) = copy;
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    // Nothing is copied, but the length needed is reported, so the caller can retry with a larger
    // buffer.
    if (*length < needed) {
        *length = needed;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.data(), text.size());
    *length = needed;
    return SCARD_S_SUCCESS;
}

// Tells whether the handle is open, not whether a card is still there. Callers check this before
// indexing card_handles, because operator[] would add an entry for an unknown handle.
bool valid_card(State& s, SCARDHANDLE card) {
    return s.card_handles.count(card) != 0;
}

}  // namespace

extern "C" {

#if !defined(_WIN32)  // WinSCard's are imported data, which nothing of ours reads
// The SCARD_PCI_T0, T1 and RAW macros of pcsc-lite refer to these objects, so code using them
// needs the definitions to link.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
#endif

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    CallRecord entry = begin(s, Call::establish);
    // Taken before anything is written: the caller's context variable keeps its value and no
    // context is created.
    if (auto failure = take_failure(s, Call::establish)) return record(s, entry, *failure);
    if (phContext == nullptr) return record(s, entry, SCARD_E_INVALID_PARAMETER);
    *phContext = s.next_context++;
    s.contexts.insert(*phContext);
    return record(s, entry, SCARD_S_SUCCESS);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Wakes waits blocked on this context, which then find it gone and return
    // SCARD_E_INVALID_HANDLE.
    const ScriptChange change;
    CallRecord entry = begin(s, Call::release);
    if (auto failure = take_failure(s, Call::release)) return record(s, entry, *failure);
    if (s.contexts.erase(hContext) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    // Handles opened through the context end with it; a later disconnect of one returns
    // SCARD_E_INVALID_HANDLE.
    std::erase_if(s.card_handles,
                  [&](const auto& item) { return item.second.context == hContext; });
    return record(s, entry, SCARD_S_SUCCESS);
}

// Neither recorded nor affected by scripted failures.
LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.contexts.count(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Parks before the entry begins, so its start time is that of the release. The wait lets go of
    // the mutex, so a test can change the script meanwhile and the listing answers from the
    // changed one.
    if (s.hold_listings) {
        ++s.held_listings;
        s.listings_changed.notify_all();
        s.listings_changed.wait(lock, [&] { return !s.hold_listings; });
        --s.held_listings;
    }
    CallRecord entry = begin(s, Call::list);
    if (auto failure = take_failure(s, Call::list)) return record(s, entry, *failure);
    if (s.contexts.count(hContext) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    // An empty list is an error and not an empty multi-string, for the size query too.
    if (s.readers.empty()) return record(s, entry, SCARD_E_NO_READERS_AVAILABLE);
    // Each name ends in a NUL and one more closes the list: "A" and "BC" become A, NUL, B, C, NUL,
    // NUL, which is 6 bytes.
    std::string multi;
    for (const std::string& name : s.readers) multi += name + '\0';
    multi += '\0';
    bool size_query = false;
    LONG result = hand_out(s, multi, mszReaders, pcchReaders, &size_query);
    // Only a successful size query is recorded as list_size; every other outcome counts as list.
    if (size_query) {
        entry.call = Call::list_size;
        if (s.plugged_after_size_query) {
            // Done after the size was written, so the caller holds the size of the shorter list.
            // The record below notifies blocked waits of the new reader.
            s.readers.push_back(*s.plugged_after_size_query);
            s.plugged_after_size_query.reset();
        }
    }
    return record(s, entry, result);
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A pointer that was not handed out here, or was already freed, is refused and never reaches
    // free.
    if (s.allocations.erase(pvMem) == 0) return SCARD_E_INVALID_PARAMETER;
    std::free(const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

// Checks go from context to reader to card to protocol, so an unplugged reader gives
// SCARD_E_UNKNOWN_READER even if a card is set for it. The share mode is ignored: several
// connections to one card succeed, and a sharing violation has to be scripted.
LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    CallRecord entry = begin(s, Call::connect);
    // A null name is recorded as empty, since the record is made before the null check.
    entry.reader = szReader ? szReader : "";
    if (auto failure = take_failure(s, Call::connect)) return record(s, entry, *failure);
    if (s.contexts.count(hContext) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) {
        return record(s, entry, SCARD_E_INVALID_PARAMETER);
    }
    if (std::find(s.readers.begin(), s.readers.end(), entry.reader) == s.readers.end()) {
        return record(s, entry, SCARD_E_UNKNOWN_READER);
    }
    if (s.cards.count(entry.reader) == 0) return record(s, entry, SCARD_E_NO_SMARTCARD);
    // Raw alone is refused. When both T0 and T1 are offered, T1 is chosen.
    if ((dwPreferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) {
        return record(s, entry, SCARD_E_PROTO_MISMATCH);
    }
    *phCard = s.next_card++;
    *pdwActiveProtocol =
        (dwPreferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    s.card_handles[*phCard] = CardHandle{hContext, entry.reader};
    return record(s, entry, SCARD_S_SUCCESS);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD dwPreferredProtocols, DWORD,
                    LPDWORD pdwActiveProtocol) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The handle keeps its number; only the presence of the card is checked anew.
    if (!valid_card(s, hCard)) return SCARD_E_INVALID_HANDLE;
    if (s.cards.count(s.card_handles[hCard].reader) == 0) return SCARD_E_NO_SMARTCARD;
    if (pdwActiveProtocol != nullptr) {
        *pdwActiveProtocol =
            (dwPreferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    }
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    CallRecord entry = begin(s, Call::disconnect);
    // A scripted failure leaves the handle open, so outstanding() goes on counting it.
    if (auto failure = take_failure(s, Call::disconnect)) return record(s, entry, *failure);
    if (s.card_handles.erase(hCard) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    return record(s, entry, SCARD_S_SUCCESS);
}

// Checks the handle only; a transaction does not keep other handles out.
LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return valid_card(s, hCard) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return valid_card(s, hCard) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    CallRecord entry = begin(s, Call::transmit);
    // Copied before a scripted failure is taken, so a failed transmit also shows what was sent.
    if (pbSendBuffer != nullptr) entry.command.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
    if (auto failure = take_failure(s, Call::transmit)) return record(s, entry, *failure);
    const auto delay = s.transmit_delay;
    // The mutex is let go while sleeping, so tests can pull the card or release the context in the
    // middle of a transmit. The delay was copied first, so changing it affects only later
    // transmits.
    if (delay.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    // Handle and card are looked up only after the delay: a card pulled meanwhile gives
    // SCARD_W_REMOVED_CARD, a released context an invalid handle.
    if (!valid_card(s, hCard)) return record(s, entry, SCARD_E_INVALID_HANDLE);
    auto card = s.cards.find(s.card_handles[hCard].reader);
    if (card == s.cards.end()) return record(s, entry, SCARD_W_REMOVED_CARD);
    if (pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr) {
        return record(s, entry, SCARD_E_INVALID_PARAMETER);
    }
    const std::vector<std::uint8_t>& answer = card->second;
    // An answer of 6 bytes does not fit a buffer of 5: nothing is copied and the length comes back
    // as 6.
    if (*pcbRecvLength < answer.size()) {
        *pcbRecvLength = static_cast<DWORD>(answer.size());
        return record(s, entry, SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::copy(answer.begin(), answer.end(), pbRecvBuffer);
    *pcbRecvLength = static_cast<DWORD>(answer.size());
    return record(s, entry, SCARD_S_SUCCESS);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    static const std::uint8_t atr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                       0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_card(s, hCard)) return SCARD_E_INVALID_HANDLE;
    const std::string& reader = s.card_handles[hCard].reader;
    const bool present = s.cards.count(reader) != 0;
    if (pdwState != nullptr) *pdwState = present ? (SCARD_PRESENT | SCARD_POWERED) : SCARD_ABSENT;
    if (pdwProtocol != nullptr) *pdwProtocol = SCARD_PROTOCOL_T1;
    if (pcchReaderLen != nullptr) {
        bool size_query = false;
        // A single name with one terminator, not a multi-string. If it does not fit, the call ends
        // before the ATR is written.
        LONG result = hand_out(s, reader + '\0', mszReaderName, pcchReaderLen, &size_query);
        if (result != SCARD_S_SUCCESS) return result;
    }
    if (pcbAtrLen != nullptr) {
        // A null ATR buffer with a length pointer asks for the length only.
        if (pbAtr != nullptr && *pcbAtrLen < sizeof atr) {
            *pcbAtrLen = sizeof atr;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        if (pbAtr != nullptr) std::memcpy(pbAtr, atr, sizeof atr);
        *pcbAtrLen = sizeof atr;
    }
    // The outputs are filled in even when the card is gone; only the result tells.
    return present ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
}

// Blocks until a state differs from the one given (see fake_pcsc.hpp).
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    // The name PC/SC reserves for watching readers come and go. It is never in the reader list, so
    // the check of names below lets it through.
    static const std::string NOTIFICATION = "\\\\?PnP?\\Notification";
    using Clock = std::chrono::steady_clock;
    State& s = state();
    std::unique_lock lock(s.mutex);
    CallRecord entry = begin(s, Call::wait);
    if (auto failure = take_failure(s, Call::wait)) return record(s, entry, *failure);
    if (s.contexts.count(hContext) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    if (cReaders > 0 && rgReaderStates == nullptr) {
        return record(s, entry, SCARD_E_INVALID_PARAMETER);
    }
    const auto listed = [&](const std::string& name) {
        return std::find(s.readers.begin(), s.readers.end(), name) != s.readers.end();
    };
    // All names are checked before any state is written, so one unknown reader fails the whole
    // call. A reader that disappears later is reported through its state instead.
    for (DWORD i = 0; i < cReaders; ++i) {
        const char* name = rgReaderStates[i].szReader;
        if (name == nullptr) return record(s, entry, SCARD_E_INVALID_VALUE);
        if (name != NOTIFICATION && !listed(name)) return record(s, entry, SCARD_E_UNKNOWN_READER);
    }
    // Lets a wait notice a change in the number of readers even when the caller passed no number.
    const auto readers_at_start = static_cast<DWORD>(s.readers.size());
    // Fills in the event states; whether any differs from what the caller knows.
    const auto look = [&] {
        bool changed = false;
        for (DWORD i = 0; i < cReaders; ++i) {
            SCARD_READERSTATE& reader_state = rgReaderStates[i];
            const std::string name = reader_state.szReader;
            // Callers usually copy the last event state back as the current one, so the changed
            // bit must be dropped before comparing.
            const DWORD known = s.forget_given_states
                                    ? DWORD{SCARD_STATE_UNAWARE}
                                    : reader_state.dwCurrentState & ~DWORD{SCARD_STATE_CHANGED};
            DWORD now = 0;
            if (name == NOTIFICATION) {
                const DWORD readers = static_cast<DWORD>(s.readers.size());
                now = readers << 16;
                // The high half carries the number of readers. If the caller knew 1 (0x10000) and
                // there are now 2, the state is 0x20000 with the changed bit. A known number of 0
                // means not given, and then only a change since the start of the wait counts.
                if ((known >> 16 != 0 && known >> 16 != readers) || readers != readers_at_start) {
                    now |= SCARD_STATE_CHANGED;
                    changed = true;
                }
            } else {
                now = !listed(name)         ? SCARD_STATE_UNKNOWN
                      : s.cards.count(name) ? SCARD_STATE_PRESENT
                                            : SCARD_STATE_EMPTY;
                const DWORD kinds = SCARD_STATE_UNKNOWN | SCARD_STATE_PRESENT | SCARD_STATE_EMPTY;
                // Only these three bits are compared, so others the caller passes along make no
                // difference. SCARD_STATE_UNAWARE is 0 and differs from each of them, so a first
                // look returns at once.
                if ((known & kinds) != now) {
                    now |= SCARD_STATE_CHANGED;
                    changed = true;
                }
            }
            // Written on every look, so a wait that times out also leaves the present states
            // behind.
            reader_state.dwEventState = now;
            reader_state.cbAtr = 0;
        }
        return changed;
    };
    const bool forever = dwTimeout == INFINITE;
    // Fixed once, so being woken by unrelated changes does not prolong the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : dwTimeout);
    // The blocked list holds a pointer to this local, through which SCardCancel reaches the wait.
    bool cancelled = false;
    std::optional<std::multimap<SCARDCONTEXT, bool*>::iterator> blocked;
    LONG result = SCARD_S_SUCCESS;
    for (;;) {
        // The order decides when several things happen together: a changed state wins over a
        // scripted failure, then come the cancel, the lost context and the time-out.
        if (look()) break;
        // Asked again on each round, so a failure scripted while the wait is blocked ends it.
        if (auto failure = take_failure(s, Call::wait)) {
            result = *failure;
            break;
        }
        if (cancelled) {
            result = SCARD_E_CANCELLED;
            break;
        }
        if (s.contexts.count(hContext) == 0) {
            result = SCARD_E_INVALID_HANDLE;
            break;
        }
        // With a time-out of 0 the states are looked at once and the call returns without ever
        // being listed as blocked.
        if (!forever && Clock::now() >= deadline) {
            result = SCARD_E_TIMEOUT;
            break;
        }
        // Listed once, just before the first sleep. The mutex is held from the look until the
        // sleep, so no change can slip in between unnoticed.
        if (!blocked) {
            blocked = s.blocked.emplace(hContext, &cancelled);
            s.changed.notify_all();  // for wait_for_blocked_waits
        }
        if (forever) {
            s.changed.wait(lock);
        } else {
            s.changed.wait_until(lock, deadline);
        }
    }
    // Must happen before returning, as the entry points into this stack frame.
    if (blocked) s.blocked.erase(*blocked);
    s.changed.notify_all();
    return record(s, entry, result);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const ScriptChange change;
    CallRecord entry = begin(s, Call::cancel);
    // A failure scripted as success is a cancel that PC/SC drops.
    if (auto failure = take_failure(s, Call::cancel)) return record(s, entry, *failure);
    if (s.contexts.count(hContext) == 0) return record(s, entry, SCARD_E_INVALID_HANDLE);
    // Reaches only waits already blocked on this context. With none blocked the cancel still
    // succeeds and leaves nothing behind for the next wait.
    const auto [first, last] = s.blocked.equal_range(hContext);
    for (auto it = first; it != last; ++it) *it->second = true;
    return record(s, entry, SCARD_S_SUCCESS);
}

#if defined(_WIN32)
// The code alone: the reader's description of a Win32 failure names it.
const char* pcsc_stringify_error(const LONG code) {
    // One buffer per thread: the text holds until the same thread asks again.
    thread_local char text[16];
    std::snprintf(text, sizeof text, "0x%08lX",
                  static_cast<unsigned long>(static_cast<DWORD>(code)));
    return text;
}
#else
const char* pcsc_stringify_error(const LONG code) {
    // Known codes return literals that stay valid; other codes share the buffer below, which the
    // thread's next unknown code overwrites.
    switch (code) {
        case SCARD_S_SUCCESS:
            return "Command successful.";
        case SCARD_E_CANCELLED:
            return "Command cancelled.";
        case SCARD_E_INVALID_HANDLE:
            return "Invalid handle.";
        case SCARD_E_INVALID_PARAMETER:
            return "Invalid parameter given.";
        case SCARD_E_NO_MEMORY:
            return "Not enough memory.";
        case SCARD_E_INSUFFICIENT_BUFFER:
            return "Insufficient buffer.";
        case SCARD_E_UNKNOWN_READER:
            return "Unknown reader specified.";
        case SCARD_E_TIMEOUT:
            return "Command timeout.";
        case SCARD_E_SHARING_VIOLATION:
            return "Sharing violation.";
        case SCARD_E_NO_SMARTCARD:
            return "No smart card inserted.";
        case SCARD_E_PROTO_MISMATCH:
            return "Card protocol mismatch.";
        case SCARD_E_NOT_READY:
            return "Subsystem not ready.";
        case SCARD_F_COMM_ERROR:
            return "RPC transport error.";
        case SCARD_E_READER_UNAVAILABLE:
            return "Reader is unavailable.";
        case SCARD_E_NO_SERVICE:
            return "Service not available.";
        case SCARD_E_SERVICE_STOPPED:
            return "Service was stopped.";
        case SCARD_E_NO_READERS_AVAILABLE:
            return "Cannot find a smart card reader.";
        case SCARD_E_COMM_DATA_LOST:
            return "Communication data lost.";
        case SCARD_W_UNRESPONSIVE_CARD:
            return "Card is unresponsive.";
        case SCARD_W_UNPOWERED_CARD:
            return "Card is unpowered.";
        case SCARD_W_RESET_CARD:
            return "Card was reset.";
        case SCARD_W_REMOVED_CARD:
            return "Card was removed.";
    }
    // The text before the digits takes 17 characters, so even 16 digits and the terminator fit: 34
    // of 40.
    thread_local char unknown[40];
    std::snprintf(unknown, sizeof unknown, "Unknown error: 0x%08lX",
                  static_cast<unsigned long>(static_cast<DWORD>(code)));
    return unknown;
}
#endif

}  // extern "C"
