/*
 * Turns a PC/SC result code into the exception that callers catch: a table lookup picks the
 * failure kind, and the kind picks the exception type.
 */
#include "pcsc_call.hpp"

namespace velnor::pcsc {

PcscFailure failure_kind(LONG result) noexcept {
    struct Entry {
        LONG result;
        PcscFailure kind;
    };
    // WinSCard spells the codes as unsigned constants: each is cast once here.
    static constexpr Entry KINDS[] = {
        {static_cast<LONG>(SCARD_E_NO_SERVICE), PcscFailure::service_missing},
        {static_cast<LONG>(SCARD_E_SERVICE_STOPPED), PcscFailure::service_missing},
        {static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), PcscFailure::no_reader},
        {static_cast<LONG>(SCARD_E_UNKNOWN_READER), PcscFailure::no_reader},
        {static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), PcscFailure::no_reader},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), PcscFailure::no_card},
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), PcscFailure::no_card},
        {static_cast<LONG>(SCARD_F_COMM_ERROR), PcscFailure::communication},
        {static_cast<LONG>(SCARD_E_COMM_DATA_LOST), PcscFailure::communication},
        {static_cast<LONG>(SCARD_E_NOT_TRANSACTED), PcscFailure::communication},
        {static_cast<LONG>(SCARD_E_PROTO_MISMATCH), PcscFailure::communication},
        {static_cast<LONG>(SCARD_W_UNRESPONSIVE_CARD), PcscFailure::communication},
        {static_cast<LONG>(SCARD_W_UNPOWERED_CARD), PcscFailure::communication},
        {static_cast<LONG>(SCARD_W_RESET_CARD), PcscFailure::communication},
    };
    for (const Entry& entry : KINDS)
        if (entry.result == result) return entry.kind;
    // A code without an entry, such as SCARD_E_SHARING_VIOLATION, ends here. So would
    // SCARD_S_SUCCESS, which check() filters out before it calls fail().
    return PcscFailure::other;
}

void fail(const char* call, LONG result) {
    const std::string what = std::string(call) + ": " + error_text(result);
    const PcscFailure kind = failure_kind(result);
    // SCARD_W_REMOVED_CARD from "transmit" maps to no_card and leaves as NoCardError, whose
    // constructor sets the kind itself; SCARD_F_COMM_ERROR leaves as a plain PcscError of kind
    // communication.
    if (kind == PcscFailure::no_card) throw NoCardError(what, result);
    throw PcscError(what, result, kind);
}

}  // namespace velnor::pcsc
