// Where this program lies, on Win32.
#include <windows.h>

#include <vector>

#include "common/self_path.hpp"

namespace velnor {

std::optional<std::filesystem::path> executable_directory() {
    // Paths may be longer than MAX_PATH; grow until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) return std::nullopt;
        if (size < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), size)).parent_path();
        }
        if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows has
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velnor
