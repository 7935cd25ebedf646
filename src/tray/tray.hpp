// Tray mode: an icon in the notification area whose menu opens the panel or
// quits; the panel run mode where no tray exists.
#pragma once

namespace velnor {

class NFCBridge;

void run_tray(NFCBridge& bridge);

}  // namespace velnor
