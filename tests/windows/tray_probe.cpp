// Plays Explorer's part towards the bridge's tray icon, for the tray test
// under Wine:
//   tray_probe forget     drops the bridge's icon from the notification
//                         area, as a restarted Explorer has lost it
//   tray_probe announce   broadcasts "TaskbarCreated", as a started Explorer does
//   tray_probe intrude    posts the tray's own quit and open requests and the
//                         menu's "Quit" command, as another process could,
//                         then a click on the icon, as Explorer sends it
//                         (which opens the panel once the others are handled)
// Status 1 when the bridge's tray window or the shell did not answer.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "tray_win32_names.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tray_probe forget|announce|intrude\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "announce") == 0) {
        const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
        return message && PostMessageW(HWND_BROADCAST, message, 0, 0) ? 0 : 1;
    }
    const bool intrude = std::strcmp(argv[1], "intrude") == 0;
    if (!intrude && std::strcmp(argv[1], "forget") != 0) return 2;
    const HWND window = FindWindowW(velnor::TRAY_WINDOW_CLASS, nullptr);
    if (!window) {
        std::fputs("no tray window of the bridge\n", stderr);
        return 1;
    }
    if (intrude) {
        // The tray's numbers: WM_APP + 2 quit, + 3 open, + 1 the icon's
        // events; 2 the menu's "Quit".
        const bool posted = PostMessageW(window, WM_APP + 2, 0, 0) &&
                            PostMessageW(window, WM_APP + 3, 0, 0) &&
                            PostMessageW(window, WM_COMMAND, 2, 0) &&
                            PostMessageW(window, WM_APP + 1, 0, NIN_SELECT);
        return posted ? 0 : 1;
    }
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = velnor::TRAY_ICON_ID;
    return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 1;
}
