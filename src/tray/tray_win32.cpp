// The tray on Win32: a notification-area icon through the shell, its menu
// and its messages on a hidden window of the main thread. It reaches the
// program only through the TrayHost it is handed.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "panel_runner.hpp"
#include "tray/icon_image.hpp"
#include "tray_entry.hpp"
#include "tray_win32_names.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr UINT MSG_ICON = WM_APP + 1;  // the icon's mouse and keyboard events
// From this process's threads only: the window acts on them only when the
// handler that posts them has set its flag, so that another process's post
// of the same number does nothing.
constexpr UINT MSG_QUIT = WM_APP + 2;  // a quit request from any thread
constexpr UINT MSG_OPEN = WM_APP + 3;  // another start asks for the panel
constexpr UINT_PTR TIMER_ADD = 1;      // retries adding the icon
constexpr UINT COMMAND_OPEN = 1;
constexpr UINT COMMAND_QUIT = 2;

// At login the taskbar may come up after the programs it starts.
constexpr auto TRAY_WAIT = 5s;
// Only within that wait (stopped once the icon is in): Shell_NotifyIcon fails
// until the taskbar is up, and TaskbarCreated comes only when Explorer starts.
constexpr UINT TRAY_RETRY_MS = 250;

struct IconDeleter {
    void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;
struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;
struct MenuDeleter {
    void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// The drawn image at the size of a small icon, with its alpha channel.
UniqueIcon make_icon() {
    const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
    const RgbaImage image = icon_image(size);

    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // top-down rows, as the image has them
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    UniqueBitmap colour(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                         DIB_RGB_COLORS, &bits, nullptr, 0));
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (size_t i = 0; i < image.rgba.size(); i += 4) {  // RGBA to BGRA
        out[i] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i];
        out[i + 3] = image.rgba[i + 3];
    }
    // With an alpha channel the mask is unused, but it must be there.
    UniqueBitmap mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
    if (!mask) return nullptr;
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask.get();
    info.hbmColor = colour.get();
    return UniqueIcon(CreateIconIndirect(&info));  // copies both bitmaps
}

class NotifyIcon {
  public:
    explicit NotifyIcon(TrayHost& host) : host_(host), panel_(host) {}
    ~NotifyIcon() {
        host_.set_open_handler({});
        host_.set_quit_handler({});
        if (window_) DestroyWindow(window_);
        UnregisterClassW(TRAY_WINDOW_CLASS, GetModuleHandleW(nullptr));
    }
    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    // Shows the icon until "Quit" or a quit request; false when no taskbar
    // took it within the wait, so that the panel mode runs instead.
    bool run() {
        if (!create_window()) return false;
        icon_ = make_icon();
        menu_.reset(CreatePopupMenu());
        if (!icon_ || !menu_) return false;
        AppendMenuW(menu_.get(), MF_STRING, COMMAND_OPEN, L"Open Velnor");
        AppendMenuW(menu_.get(), MF_STRING, COMMAND_QUIT, L"Quit");
        SetMenuDefaultItem(menu_.get(), COMMAND_OPEN, FALSE);  // shown in bold

        HWND window = window_;
        // Cleared before this object goes: the host calls them no more then.
        host_.set_quit_handler([&posted = posted_, window] {
            posted.quit = true;
            PostMessageW(window, MSG_QUIT, 0, 0);
        });
        host_.set_open_handler([&posted = posted_, window] {
            posted.open = true;
            PostMessageW(window, MSG_OPEN, 0, 0);
        });
        if (host_.quit_requested()) return true;

        wait_started_ = std::chrono::steady_clock::now();
        if (!add_icon()) SetTimer(window_, TIMER_ADD, TRAY_RETRY_MS, nullptr);

        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (shown_) remove_icon();
        return !tray_missing_;
    }

  private:
    bool create_window() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &NotifyIcon::window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = TRAY_WINDOW_CLASS;
        if (!RegisterClassExW(&window_class)) return false;
        // A hidden top-level window, not a message-only one: only those hear
        // the taskbar's broadcast when Explorer starts again.
        window_ = CreateWindowExW(0, TRAY_WINDOW_CLASS, L"Velnor", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, window_class.hInstance, this);
        if (!window_) return false;
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        // An elevated bridge still hears the broadcast of a normal Explorer.
        if (taskbar_created_)
            ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
        return true;
    }

    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = TRAY_ICON_ID;
        return data;
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
        data.uCallbackMessage = MSG_ICON;
        data.hIcon = icon_.get();
        std::wcscpy(data.szTip, L"Velnor");
        if (!Shell_NotifyIconW(NIM_ADD, &data)) {
            // Still there from before Explorer restarted, or not yet possible.
            if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
        }
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
        shown_ = true;
        return true;
    }

    void remove_icon() {
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
        shown_ = false;
    }

    void retry_add() {
        if (add_icon()) {
            KillTimer(window_, TIMER_ADD);
        } else if (std::chrono::steady_clock::now() - wait_started_ >= TRAY_WAIT) {
            KillTimer(window_, TIMER_ADD);
            tray_missing_ = true;
            PostQuitMessage(0);
        }
    }

    void show_menu(POINT anchor) {
        // Without the foreground the menu would not close on a click elsewhere.
        SetForegroundWindow(window_);
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        // The choice comes back here, not as a WM_COMMAND any process could post.
        const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
            menu_.get(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
            anchor.x, anchor.y, window_, nullptr));
        PostMessageW(window_, WM_NULL, 0, 0);
        if (chosen == COMMAND_OPEN) panel_.open();
        if (chosen == COMMAND_QUIT) quit();
    }

    void quit() {
        // Stopping before the last report: a later start meanwhile waits
        // for this bridge to end, rather than hand over to it.
        host_.request_quit();  // its handler posts MSG_QUIT, which ends the loop
        host_.stop_bridge();
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == taskbar_created_ && taskbar_created_) {
            // Explorer started again: its new taskbar has none of the old icons.
            shown_ = false;
            if (!add_icon()) SetTimer(window_, TIMER_ADD, TRAY_RETRY_MS, nullptr);
            wait_started_ = std::chrono::steady_clock::now();
            return 0;
        }
        switch (message) {
            case MSG_ICON:
                // Version 4: the event in the low word, the anchor in wparam.
                switch (LOWORD(lparam)) {
                    case WM_CONTEXTMENU:
                        show_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
                        return 0;
                    case NIN_SELECT:
                    case NIN_KEYSELECT:
                        panel_.open();
                        return 0;
                }
                return 0;
            case MSG_OPEN:
                if (posted_.open.exchange(false)) panel_.open();
                return 0;
            case MSG_QUIT:
                if (posted_.quit.exchange(false)) PostQuitMessage(0);
                return 0;
            case WM_CLOSE:
                // Windows' own request to end (taskkill, the uninstallers):
                // ended as by "Quit", with the last report.
                quit();
                return 0;
            case WM_TIMER:
                if (wparam == TIMER_ADD) retry_add();
                return 0;
            case WM_ENDSESSION:
                // Windows is logging off: the last report goes out before it ends us.
                if (wparam) quit();
                return 0;
        }
        return DefWindowProcW(window_, message, wparam, lparam);
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* self =
                static_cast<NotifyIcon*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            self->window_ = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(message, wparam, lparam);
    }

    TrayHost& host_;
    PanelRunner panel_;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    UniqueIcon icon_;
    UniqueMenu menu_;
    bool shown_ = false;
    bool tray_missing_ = false;
    struct PostedRequests {
        std::atomic<bool> quit{false}, open{false};
    };
    PostedRequests posted_;
    std::chrono::steady_clock::time_point wait_started_;
};

bool run_notify_icon(TrayHost& host) {
    NotifyIcon icon(host);
    return icon.run();
}

}  // namespace

bool build_has_tray() {
    return true;
}

TrayEntry find_tray_entry() {
    return &run_notify_icon;
}

}  // namespace velnor
