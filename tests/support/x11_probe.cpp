/*
 * Looks at an X display through its own client connection: it lists windows, reads pixels and
 * sends close requests, and it runs xdotool as a separate process. Errors about single requests
 * are swallowed by a handler, so the methods judge by return values and report a failed read as an
 * empty optional or false. Settling and screenshots both build on capture(), which clips the
 * rectangle and turns it into RGBA bytes.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/png.hpp"

namespace velnor::testing {
namespace {

Display* as_display(void* display) {
    return static_cast<Display*>(display);
}

// Windows come and go while the tree is walked; a request about one that is
// gone fails, and Xlib's default handler would end the test process for it.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

XProbe::XProbe(const std::string& display)
    : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    // The handler applies to the whole process, not just to this connection, and stays installed
    // after the probe is gone.
    XSetErrorHandler(ignore_error);
}

XProbe::~XProbe() {
    XCloseDisplay(as_display(display_));
}

std::vector<XWindow> XProbe::windows() {
    Display* display = as_display(display_);
    const Window root = DefaultRootWindow(display);
    std::vector<XWindow> found;
    // A std::function, because the lambda has to call itself. Each window is added before its own
    // children, which gives the depth-first order.
    std::function<void(Window)> visit = [&](Window window) {
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            XWindow info;
            info.id = children[i];
            info.parent = window;
            info.parent_is_root = window == root;
            XWindowAttributes attributes;
            // A window that vanished since XQueryTree stays in the list with its defaults: not
            // viewable, and zero in size.
            if (XGetWindowAttributes(display, children[i], &attributes)) {
                info.viewable = attributes.map_state == IsViewable;
                info.override_redirect = attributes.override_redirect;
                info.width = attributes.width;
                info.height = attributes.height;
                Window ignored;
                // The attributes hold a position relative to the parent, so the window's own
                // origin is translated instead: without borders, a window at 10,20 inside a frame
                // at 100,50 gives 110,70.
                XTranslateCoordinates(display, children[i], root, 0, 0, &info.x, &info.y, &ignored);
            }
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                info.name = name;
                XFree(name);
            }
            XClassHint hint{};
            // On success both strings belong to the caller, so the class part is freed although
            // only the instance is kept.
            if (XGetClassHint(display, children[i], &hint)) {
                if (hint.res_name) info.instance = hint.res_name;
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            found.push_back(info);
            visit(children[i]);
        }
        if (children) XFree(children);
    };
    visit(root);
    return found;
}

void XProbe::close(unsigned long window) {
    Display* display = as_display(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs: first the protocol asked for, then a
    // timestamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, whatever
    // events it selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only queues the request, and no reply is awaited here that would push it out.
    XFlush(display);
}

bool XProbe::tray_owned() {
    Display* display = as_display(display_);
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(display, selection) != None;
}

std::optional<std::pair<int, int>> XProbe::minimum_size(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(as_display(display_), window, &hints, &supplied)) return std::nullopt;
    // The minimum fields mean something only when this flag is set; a window may have size hints
    // without a minimum.
    if (!(hints.flags & PMinSize)) return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
}

std::optional<unsigned long> XProbe::pixel(unsigned long window, int x, int y) {
    // XGetImage fails when the window is not viewable or the point lies outside it, which ends as
    // none.
    XImage* image = XGetImage(as_display(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    // The mask keeps the 24 colour bits: 0xFF4F8EF7 becomes 0x4F8EF7.
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;  // a TrueColor visual
    XDestroyImage(image);
    return value;
}

std::optional<XProbe::Capture> XProbe::capture(int x, int y, int width, int height) {
    Display* display = as_display(display_);
    // Only what lies on the screen can be read.
    XWindowAttributes root{};
    if (!XGetWindowAttributes(display, DefaultRootWindow(display), &root)) return std::nullopt;
    // On a screen 1920 wide, x 1900 with width 50 leaves 20 columns; x 2000 leaves a negative
    // width, which the check below turns into none.
    width = std::min(width, root.width - x);
    height = std::min(height, root.height - y);
    if (x < 0 || y < 0 || width <= 0 || height <= 0) return std::nullopt;
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Capture shot{x, y, width, height, {}};
    shot.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long value = XGetPixel(image, column, row);  // a TrueColor visual
            // Four bytes a pixel, row after row: in a capture 10 wide, row 2, column 3 starts at
            // byte (2 * 10 + 3) * 4 = 92.
            auto* out = &shot.rgba[(static_cast<size_t>(row) * width + column) * 4];
            // Each cast keeps the low eight bits: 0x4F8EF7 is stored as 0x4F, 0x8E, 0xF7.
            out[0] = static_cast<std::uint8_t>(value >> 16);
            out[1] = static_cast<std::uint8_t>(value >> 8);
            out[2] = static_cast<std::uint8_t>(value);
            out[3] = 0xFF;
        }
    }
    XDestroyImage(image);
    return shot;
}

bool XProbe::wait_settled(int x, int y, int width, int height, std::chrono::milliseconds timeout) {
    constexpr int SAME_LOOKS = 3;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Capture> previous;
    int same = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto shot = capture(x, y, width, height);
        // Counts equal neighbours, not captures: three equal looks make two matches, and 2 + 1
        // reaches SAME_LOOKS. A changed or failed capture starts again at zero, so success takes
        // at least two pauses of 100 ms.
        same = shot && previous && shot->rgba == previous->rgba ? same + 1 : 0;
        if (same + 1 >= SAME_LOOKS) return true;
        previous = std::move(shot);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool XProbe::screenshot(const std::filesystem::path& path, int x, int y, int width, int height) {
    const auto shot = capture(x, y, width, height);
    if (!shot) return false;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // The clipped size is passed on, since the pixel buffer may be smaller than the rectangle
    // asked for.
    return write_png(path, shot->width, shot->height, shot->rgba.data());
}

std::filesystem::path screenshot_dir() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("VELNOR_SCREENSHOT_DIR"); dir && *dir) return dir;
    return std::filesystem::path(VELNOR_BINARY_DIR) / "screenshots";
}

bool have_xdotool() {
    return xdotool({"version"});
}

bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"xdotool"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The argument array is built before fork, so the child only has to exec; in a process with
    // several threads little else is allowed there.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp("xdotool", argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // Death by a signal counts as failure, as does any status but zero.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velnor::testing
