// Every PC/SC result the reader gets goes through here: the one place where
// a result code becomes a typed failure with PC/SC's own description.
#pragma once

#include "pcsc_api.hpp"
#include "reader/reader.hpp"

namespace velnor::pcsc {

// The kind of failure a result code other than SCARD_S_SUCCESS stands for.
PcscFailure failure_kind(LONG result) noexcept;

// The failure for `result` from the call named `call` ("connect",
// "transmit", ...): NoCardError for the no-card kind, PcscError otherwise.
// Its text is "<call>: <PC/SC's description>".
[[noreturn]] void fail(const char* call, LONG result);

// Throws as fail() does unless `result` is SCARD_S_SUCCESS.
inline void check(const char* call, LONG result) {
    if (result != SCARD_S_SUCCESS) fail(call, result);
}

}  // namespace velnor::pcsc
