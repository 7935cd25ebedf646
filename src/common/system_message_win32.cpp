/*
 * Fetches the text of a Windows error code, from the given module's message table or else the
 * system's, and returns an empty string if there is none.
 */
#include "common/system_message_win32.hpp"

namespace velnor {

std::string system_message(DWORD code, HMODULE module) {
    char* message = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    // With ALLOCATE_BUFFER the API stores a pointer to its own buffer, hence the cast; LocalFree
    // releases it.
    const DWORD length =
        FormatMessageA(flags, module, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text = length > 0 && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace velnor
