#include "reader/reader.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/hex.hpp"
#include "pcsc_api.hpp"
#include "pcsc_call.hpp"
#include "pcsc_turns.hpp"

namespace velnor {
namespace {

// The handles are kept in the public header without PC/SC's types.
static_assert(sizeof(SCARDCONTEXT) <= sizeof(std::uintptr_t) &&
              sizeof(SCARDHANDLE) <= sizeof(std::uintptr_t));
static_assert(std::is_same_v<DWORD, unsigned long>);

SCARDCONTEXT context_of(const PcscContext& context) {
    return static_cast<SCARDCONTEXT>(context.get());
}

// pcsc-lite 1.9 keeps the readers' states in one static table that calls
// on different contexts update under per-context locks only. The calls that
// refresh it (and the context calls beside them) take turns in this process,
// and a reader watch's blocked wait gives way to them; exchanges with a card
// do not, so no read waits for a slow card in another read.
struct Turns {
    std::mutex calls;  // held through a short call
    std::mutex state;  // guards the rest
    std::condition_variable changed;
    int calls_waiting_or_under_way = 0;
    std::optional<SCARDCONTEXT> watching;  // a watch's wait is about to block or blocks on it
};

Turns& turns() {
    static Turns instance;
    return instance;
}

// Enters a short call's turn: counted first, so that no watch begins a wait
// meanwhile; a wait under way is cancelled until it has let go.
std::mutex& enter_call_turn() {
    Turns& t = turns();
    std::unique_lock lock(t.state);
    ++t.calls_waiting_or_under_way;
    while (t.watching) {
        SCardCancel(*t.watching);
        t.changed.wait_for(lock, pcsc::CANCEL_RESEND, [&] { return !t.watching; });
    }
    return t.calls;
}

// Frees a buffer that PC/SC allocated (SCARD_AUTOALLOCATE) on this context.
struct PcscMemory {
    SCARDCONTEXT context;
    void operator()(char* memory) const noexcept { SCardFreeMemory(context, memory); }
};

}  // namespace

namespace pcsc {

CallTurn::CallTurn() : calls_(enter_call_turn()) {}

CallTurn::~CallTurn() {
    Turns& t = turns();
    {
        std::lock_guard lock(t.state);
        --t.calls_waiting_or_under_way;
    }
    t.changed.notify_all();
}

bool begin_watch_turn(std::uintptr_t context, const std::function<bool()>& stopped) {
    Turns& t = turns();
    std::unique_lock lock(t.state);
    t.changed.wait(lock, [&] { return t.calls_waiting_or_under_way == 0 || stopped(); });
    if (stopped()) return false;
    t.watching = static_cast<SCARDCONTEXT>(context);
    return true;
}

void end_watch_turn() {
    Turns& t = turns();
    {
        std::lock_guard lock(t.state);
        t.watching.reset();
    }
    t.changed.notify_all();
}

void wake_watch_turn() {
    Turns& t = turns();
    { std::lock_guard lock(t.state); }  // a watch between its test and its wait sees it
    t.changed.notify_all();
}

}  // namespace pcsc

std::vector<std::string> list_readers() {
    PcscContext context;
    // One call that sizes the buffer itself: a reader plugged in between a
    // size query and the names call would make the second fail.
    LPSTR names = nullptr;
    DWORD size = SCARD_AUTOALLOCATE;
    const LONG result = pcsc::serialized([&] {
        return pcsc::list_readers(context_of(context), reinterpret_cast<LPSTR>(&names), &size);
    });
    if (result == SCARD_E_NO_READERS_AVAILABLE) return {};
    pcsc::check("list readers", result);
    const std::unique_ptr<char, PcscMemory> owned(names, PcscMemory{context_of(context)});
    return parse_reader_list(std::string_view(names, size));
}

std::vector<std::string> parse_reader_list(std::string_view multi_string) {
    std::vector<std::string> readers;
    size_t start = 0;
    while (start < multi_string.size()) {
        const size_t end = multi_string.find('\0', start);
        const size_t stop = end == std::string_view::npos ? multi_string.size() : end;
        if (stop == start) break;
        readers.emplace_back(multi_string.substr(start, stop - start));
        start = stop + 1;
    }
    return readers;
}

ApduResponse parse_response(std::span<const std::uint8_t> answer) {
    // pcscd can report an interrupted exchange as success with no bytes.
    if (answer.size() < 2) {
        throw PcscError("transmit: the response is shorter than a status word", SCARD_F_COMM_ERROR,
                        PcscFailure::communication);
    }
    ApduResponse response;
    response.data.assign(answer.begin(), answer.end() - 2);
    response.sw1 = answer[answer.size() - 2];
    response.sw2 = answer[answer.size() - 1];
    return response;
}

PcscContext::PcscContext() {
    SCARDCONTEXT handle = 0;
    const LONG result = pcsc::serialized(
        [&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle); });
    pcsc::check("establish context", result);
    handle_ = static_cast<std::uintptr_t>(handle);
}

PcscContext::~PcscContext() {
    if (handle_ != 0)
        pcsc::serialized([&] { return SCardReleaseContext(static_cast<SCARDCONTEXT>(handle_)); });
}

void PcscContext::release() {
    const auto handle = static_cast<SCARDCONTEXT>(std::exchange(handle_, 0));
    if (handle == 0) return;
    const LONG result = pcsc::serialized([&] { return SCardReleaseContext(handle); });
    pcsc::check("release context", result);
}

PcscCard::PcscCard(const PcscContext& context, const std::string& reader_name) {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    const LONG result = pcsc::serialized([&] {
        return pcsc::connect(context_of(context), reader_name.c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
    });
    pcsc::check("connect", result);
    handle_ = static_cast<std::uintptr_t>(handle);
    protocol_ = protocol;
}

PcscCard::~PcscCard() {
    if (handle_ != 0) {
        pcsc::serialized(
            [&] { return SCardDisconnect(static_cast<SCARDHANDLE>(handle_), SCARD_LEAVE_CARD); });
    }
}

void PcscCard::disconnect() {
    // Not tried again by the destructor: releasing the context ends it.
    const auto handle = static_cast<SCARDHANDLE>(std::exchange(handle_, 0));
    if (handle == 0) return;
    const LONG result = pcsc::serialized([&] { return SCardDisconnect(handle, SCARD_LEAVE_CARD); });
    pcsc::check("disconnect", result);
}

CardConnection::CardConnection(const std::string& reader_name) : card_(context_, reader_name) {}

ApduResponse CardConnection::transmit(std::span<const std::uint8_t> command) {
    const SCARD_IO_REQUEST send_pci{card_.protocol(), sizeof(SCARD_IO_REQUEST)};
    BYTE received[258];  // up to 256 data bytes and the status word
    DWORD received_size = sizeof received;
    const LONG result =
        SCardTransmit(static_cast<SCARDHANDLE>(card_.get()), &send_pci, command.data(),
                      static_cast<DWORD>(command.size()), nullptr, received, &received_size);
    pcsc::check("transmit", result);
    return parse_response(std::span(received, std::min<size_t>(received_size, sizeof received)));
}

void CardConnection::close() {
    card_.disconnect();  // on failure the context goes with this object
    context_.release();
}

std::optional<ApduResponse> read_uid_attempt(
    const std::function<void(const ApduResponse&)>& before_close) {
    const std::vector<std::string> readers = list_readers();
    if (readers.empty()) return std::nullopt;
    CardConnection card(readers.front());
    ApduResponse response = card.transmit(GET_UID_APDU);
    if (before_close) before_close(response);
    card.close();
    return response;
}

std::string uid_text(std::span<const std::uint8_t> bytes) {
    return hex_text(bytes, '-', HexCase::Upper);
}

std::optional<std::string> read_uid_until(std::chrono::duration<double> timeout, ReadPacing pacing,
                                          std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::mutex pause_mutex;
    std::condition_variable_any pause_ended;
    while (Clock::now() < deadline && !stop.stop_requested()) {
        auto pause = pacing.retry_pause;
        try {
            // Closed first, judged after.
            const std::optional<ApduResponse> response = read_uid_attempt();
            if (!response) {
                pause = pacing.no_reader_pause;
            } else if (response->success()) {
                return uid_text(response->data);
            }
        } catch (const std::exception&) {
            // Every failure looks the same from outside: try again shortly.
        }
        std::unique_lock lock(pause_mutex);
        pause_ended.wait_for(lock, stop, pause, [] { return false; });
    }
    return std::nullopt;
}

}  // namespace velnor
