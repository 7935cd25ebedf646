// The PC/SC declarations the fake implements: pcsc-lite's on POSIX,
// WinSCard's on Windows, so a signature that differs from the library the
// product links fails to compile.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>
// Reader names are narrow text: the fake defines the A forms (SCardListReaders
// below expands to SCardListReadersA), which is what the product calls.
#if defined(UNICODE)
#error "the PC/SC fake implements the narrow-text (A) entry points only"
#endif
// WinSCard has no such function; the fake's tests compare error texts by it.
extern "C" const char* pcsc_stringify_error(LONG code);
#else
#include <PCSC/winscard.h>
#endif
