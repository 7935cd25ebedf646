// Windows' own description of an error code (FormatMessage), for a log line.
#pragma once

#include <windows.h>

#include <string>

namespace velnor {

// The text the system (or module, for codes of its own) has for code,
// without its line end; empty when there is none.
std::string system_message(DWORD code, HMODULE module = nullptr);

}  // namespace velnor
