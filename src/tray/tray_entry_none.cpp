/*
 * For builds without a tray: run_tray() then goes straight to run_gui().
 */
#include "tray_entry.hpp"

namespace velnor {

bool build_has_tray() {
    return false;
}

TrayEntry find_tray_entry() {
    return nullptr;
}

}  // namespace velnor
