// How the Windows tray is known to the shell: its hidden window's class and
// its icon's id within that window.
#pragma once

namespace velnor {

inline constexpr wchar_t TRAY_WINDOW_CLASS[] = L"VelnorTrayWindow";
inline constexpr unsigned TRAY_ICON_ID = 1;

}  // namespace velnor
