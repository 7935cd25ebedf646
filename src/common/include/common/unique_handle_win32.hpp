// Windows: the owner of a kernel handle (file, process, event, pipe, token),
// closed once when it goes. Both "no handle" values Windows uses count as none.
#pragma once

#include <windows.h>

#include <memory>

namespace velnor {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Closes now, so that a failing close is seen.
inline bool close_handle(UniqueHandle& handle) {
    HANDLE raw = handle.release();
    return raw == nullptr || raw == INVALID_HANDLE_VALUE || CloseHandle(raw) != 0;
}

}  // namespace velnor
