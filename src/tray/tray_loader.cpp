#include <dlfcn.h>

#include <filesystem>

#include "panel/panel.hpp"
#include "service/service.hpp"
#include "tray/tray.hpp"

namespace velnor {

// The tray lives in a module beside the program, loaded only for --tray:
// Qt is then mapped into the process only when the tray is wanted.
void run_tray(NFCBridge& bridge) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto module_path = self.parent_path() / TRAY_MODULE_FILE;
        // Never closed: Qt keeps threads and handlers of its own.
        if (void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            using Entry = bool (*)(NFCBridge&);
            if (auto entry = reinterpret_cast<Entry>(dlsym(module, "velnor_run_tray"))) {
                if (entry(bridge)) return;
            }
        }
    }
    // No tray here (none on this desktop, or no module): the default mode.
    log_line(TRAY_FALLBACK_LINE);
    run_gui(bridge);
}

}  // namespace velnor
