// The PC/SC interface as each system spells it: pcsc-lite's headers and
// error texts on POSIX, WinSCard on Windows. The calls are the same; only
// the header, the handle types and the narrow-text names differ.
#pragma once

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>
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
// The system's description of a PC/SC code, with the code itself, which is
// what Windows' documentation and support pages go by.
inline std::string error_text(LONG code) {
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "0x%08lX", static_cast<unsigned long>(code));
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text = length > 0 && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string("PC/SC error ") + code_text : text + " (" + code_text + ")";
}
#else
inline LONG list_readers(SCARDCONTEXT context, LPSTR names, LPDWORD size) {
    return SCardListReaders(context, nullptr, names, size);
}
inline LONG connect(SCARDCONTEXT context, const char* reader, DWORD share, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD active) {
    return SCardConnect(context, reader, share, protocols, card, active);
}
inline std::string error_text(LONG code) {
    return pcsc_stringify_error(code);
}
#endif

}  // namespace velnor::pcsc
