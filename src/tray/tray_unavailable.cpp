#include "panel/panel.hpp"
#include "service/service.hpp"
#include "tray/tray.hpp"

namespace velnor {

// A build without a tray runs --tray exactly like the default mode.
void run_tray(NFCBridge& bridge) {
    log_line(TRAY_FALLBACK_LINE);
    run_gui(bridge);
}

}  // namespace velnor
