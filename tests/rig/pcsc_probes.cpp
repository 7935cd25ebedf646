// The rig's probes through the system's PC/SC API, on every platform.
#include <algorithm>
#include <memory>
#include <thread>

#include "pcsc_turns.hpp"
#include "reader/reader.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor::testing {

using namespace std::chrono_literals;

// The condition is tested before the clock is read, so it runs at least once even with a zero
// timeout, and a slow condition can carry the wait past the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// The probes say no when there is no context: pcscd is not up (yet).
std::unique_ptr<PcscContext> try_context() {
    try {
        return std::make_unique<PcscContext>();
    } catch (const PcscError&) {
        return nullptr;
    }
}

}  // namespace

bool service_up() {
    return try_context() != nullptr;
}

bool reader_listed(const std::string& reader) {
    try {
        const auto readers = list_readers();
        return std::find(readers.begin(), readers.end(), reader) != readers.end();
    } catch (const PcscError&) {
        // An exception counts as not listed, so wait_for_reader keeps polling while the service is
        // still starting.
        return false;
    }
}

bool card_present(const std::string& reader) {
    const auto context = try_context();
    if (!context) return false;
    pcsc::ReaderState state{};
    state.szReader = reader.c_str();
    // UNAWARE claims no known state and the timeout below is 0, so the call answers at once with
    // the current state and does not wait for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG result = pcsc::serialized([&] {
        return pcsc::get_status_change(static_cast<SCARDCONTEXT>(context->get()), 0, &state, 1);
    });
    if (result != SCARD_S_SUCCESS) return false;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool wait_for_reader(const std::string& reader, std::chrono::milliseconds timeout) {
    return wait_until([&] { return reader_listed(reader); }, timeout);
}

// With `present` false, a failed probe also ends the wait: card_present answers false when there
// is no context or the status call fails.
bool wait_for_card(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
    return wait_until([&] { return card_present(reader) == present; }, timeout);
}

}  // namespace velnor::testing
