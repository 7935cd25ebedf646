// The PC/SC interface as each system spells it: pcsc-lite's headers and
// error texts on POSIX, WinSCard on Windows. The calls are the same; only
// the header, the handle types and the narrow-text names differ.
#pragma once

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>

#include "common/system_message_win32.hpp"
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

namespace velnor::pcsc {

#if defined(_WIN32)
// Reader names travel as narrow text: the A forms, whatever UNICODE says.
inline LONG list_readers(SCARDCONTEXT context, LPSTR names, LPDWORD size) {
    return SCardListReadersA(context, nullptr, names, size);
}
inline LONG connect(SCARDCONTEXT context, const char* reader, DWORD share, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD active) {
    return SCardConnectA(context, reader, share, protocols, card, active);
}
using ReaderState = SCARD_READERSTATEA;
inline LONG get_status_change(SCARDCONTEXT context, DWORD timeout, ReaderState* states,
                              DWORD count) {
    return SCardGetStatusChangeA(context, timeout, states, count);
}

// The short names of the common PC/SC codes, for a system without a text
// for them (Wine's FormatMessage has none; Windows has).
inline const char* error_name(LONG code) {
    struct Name {
        LONG code;
        const char* name;
    };
    static constexpr Name NAMES[] = {
        {static_cast<LONG>(SCARD_E_NO_SERVICE), "SCARD_E_NO_SERVICE"},
        {static_cast<LONG>(SCARD_E_SERVICE_STOPPED), "SCARD_E_SERVICE_STOPPED"},
        {static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), "SCARD_E_NO_READERS_AVAILABLE"},
        {static_cast<LONG>(SCARD_E_UNKNOWN_READER), "SCARD_E_UNKNOWN_READER"},
        {static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), "SCARD_E_READER_UNAVAILABLE"},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), "SCARD_E_NO_SMARTCARD"},
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), "SCARD_W_REMOVED_CARD"},
        {static_cast<LONG>(SCARD_W_UNRESPONSIVE_CARD), "SCARD_W_UNRESPONSIVE_CARD"},
        {static_cast<LONG>(SCARD_W_UNPOWERED_CARD), "SCARD_W_UNPOWERED_CARD"},
        {static_cast<LONG>(SCARD_W_RESET_CARD), "SCARD_W_RESET_CARD"},
        {static_cast<LONG>(SCARD_E_SHARING_VIOLATION), "SCARD_E_SHARING_VIOLATION"},
        {static_cast<LONG>(SCARD_E_PROTO_MISMATCH), "SCARD_E_PROTO_MISMATCH"},
        {static_cast<LONG>(SCARD_E_NOT_TRANSACTED), "SCARD_E_NOT_TRANSACTED"},
        {static_cast<LONG>(SCARD_E_TIMEOUT), "SCARD_E_TIMEOUT"},
        {static_cast<LONG>(SCARD_E_INVALID_HANDLE), "SCARD_E_INVALID_HANDLE"},
        {static_cast<LONG>(SCARD_E_INVALID_PARAMETER), "SCARD_E_INVALID_PARAMETER"},
        {static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER), "SCARD_E_INSUFFICIENT_BUFFER"},
        {static_cast<LONG>(SCARD_F_COMM_ERROR), "SCARD_F_COMM_ERROR"},
        {static_cast<LONG>(SCARD_F_INTERNAL_ERROR), "SCARD_F_INTERNAL_ERROR"},
    };
    for (const auto& entry : NAMES)
        if (entry.code == code) return entry.name;
    return nullptr;
}

// The system's description of a PC/SC code, with the code itself, which is
// what Windows' documentation and support pages go by; the code's short
// name where the system has no description.
inline std::string error_text(LONG code) {
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "0x%08lX", static_cast<unsigned long>(code));
    const std::string text = system_message(static_cast<DWORD>(code));
    if (!text.empty()) return text + " (" + code_text + ")";
    if (const char* name = error_name(code)) return std::string(name) + " (" + code_text + ")";
    return std::string("PC/SC error ") + code_text;
}
#else
inline LONG list_readers(SCARDCONTEXT context, LPSTR names, LPDWORD size) {
    return SCardListReaders(context, nullptr, names, size);
}
inline LONG connect(SCARDCONTEXT context, const char* reader, DWORD share, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD active) {
    return SCardConnect(context, reader, share, protocols, card, active);
}
using ReaderState = SCARD_READERSTATE;
inline LONG get_status_change(SCARDCONTEXT context, DWORD timeout, ReaderState* states,
                              DWORD count) {
    return SCardGetStatusChange(context, timeout, states, count);
}
inline std::string error_text(LONG code) {
    return pcsc_stringify_error(code);
}
#endif

}  // namespace velnor::pcsc
