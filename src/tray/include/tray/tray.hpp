// Tray mode: an icon in the notification area whose menu opens the panel or
// quits; the panel run mode where no tray exists.
#pragma once

namespace velnor {

class NFCBridge;
class RunMode;

void run_tray(NFCBridge& bridge, RunMode& run_mode);

// Said once when --tray, in a build with a tray, finds none on this desktop
// and shows the panel window instead.
inline constexpr const char* TRAY_FALLBACK_LINE =
    "[Bridge] No system tray available, opening the panel window instead";

}  // namespace velnor
