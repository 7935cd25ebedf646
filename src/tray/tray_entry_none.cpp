#include "tray_entry.hpp"

namespace velnor {

// A build without a tray runs --tray exactly like the default mode.
TrayEntry find_tray_entry() {
    return nullptr;
}

}  // namespace velnor
