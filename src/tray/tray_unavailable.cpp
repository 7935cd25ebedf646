#include "panel/panel.hpp"
#include "tray/tray.hpp"

namespace velnor {

// A build without a tray runs --tray exactly like the default mode.
void run_tray(NFCBridge& bridge) {
    run_gui(bridge);
}

}  // namespace velnor
