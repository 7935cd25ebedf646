#include <dlfcn.h>

#include "common/self_path.hpp"
#include "tray_entry.hpp"

namespace velnor {

bool build_has_tray() {
    return true;
}

// The tray lives in a module beside the program, loaded only for --tray:
// Qt is then mapped into the process only when the tray is wanted. Never
// closed: Qt keeps threads and handlers of its own.
TrayEntry find_tray_entry() {
    const auto module_path = find_companion(TRAY_MODULE_FILE, COMPANION_DIR);
    if (!module_path) return nullptr;
    void* module = dlopen(module_path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<TrayEntry>(dlsym(module, TRAY_ENTRY_NAME));
}

}  // namespace velnor
