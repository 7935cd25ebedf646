/*
 * Finds the windows of one process in the X window tree and counts them, clicks on one or asks
 * them to close. Each of the three public functions opens its own display connection, searches the
 * tree afresh through windows_of and closes the connection on return, so nothing is remembered
 * between calls. The parent noted with each window decides its role: the root window for a
 * top-level one, another window for an embedded one. Because the connection ends with the call,
 * requests are pushed out with XSync first.
 */
#include "x11_control.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velnor::bench {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
    void operator()(void* data) const {
        if (data) XFree(data);
    }
};

DisplayHandle open_display() {
    // A null name makes Xlib use the DISPLAY environment variable.
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) throw std::runtime_error("cannot open the X display (DISPLAY unset?)");
    return display;
}

// A match together with the window in whose list of children it was found, so callers need no
// second query to tell embedded from top-level.
struct Found {
    Window window;
    Window parent;
};

std::optional<unsigned long> window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    // The length of 1 counts 32-bit units, which is just the one pid.
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &left, &data) != Success) {
        return std::nullopt;
    }
    // Ownership is taken before the checks below, so the early return frees the data too.
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    // A window without the property still reports success, but with type None, and is turned away
    // here.
    if (type != XA_CARDINAL || format != 32 || count != 1) return std::nullopt;
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so the data must
    // be read through that type.
    return *reinterpret_cast<unsigned long*>(data);
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    // The attributes are filled in only on success, so the call has to come first in the
    // condition. IsViewable also requires every ancestor to be mapped, so a window inside a hidden
    // one does not count.
    return XGetWindowAttributes(display, window, &attributes) &&
           attributes.map_state == IsViewable && attributes.width > 0 && attributes.height > 0;
}

void collect(Display* display, Window window, pid_t pid, std::vector<Found>& found) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        const Window child = children[i];
        if (window_pid(display, child) == static_cast<unsigned long>(pid) &&
            viewable(display, child)) {
            found.push_back({child, window});
        }
        // The descent goes on whether or not the child matched, since a window of pid may lie
        // inside one of another program. Matches are listed depth first, a window ahead of those
        // inside it.
        collect(display, child, pid, found);
    }
}

std::vector<Found> windows_of(Display* display, pid_t pid) {
    std::vector<Found> found;
    collect(display, DefaultRootWindow(display), pid, found);
    return found;
}

// XTest makes real input events; it is looked up at run time, since only
// its runtime library is part of the X client packages.
bool click_with_xtest(Display* display, int x, int y) {
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);
    void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    // False tells the caller that no click was made, so it can fall back to a sent event.
    if (!library) return false;
    auto motion = reinterpret_cast<FakeMotion>(dlsym(library, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<FakeButton>(dlsym(library, "XTestFakeButtonEvent"));
    if (!motion || !button) return false;  // the library stays loaded; it is tiny
    // The pointer has to be moved first, because a faked button press lands wherever the pointer
    // is. The coordinates are those of the screen's root window.
    motion(display, DefaultScreen(display), x, y, CurrentTime);
    button(display, Button1, True, CurrentTime);
    // The last argument is a delay in milliseconds, so the release follows the press after 10 ms.
    button(display, Button1, False, 10);
    XSync(display, False);
    return true;
}

void click_with_send_event(Display* display, Window window, int x, int y, int root_x, int root_y) {
    for (const int type : {ButtonPress, ButtonRelease}) {
        XEvent event{};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow(display);
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.x_root = root_x;
        event.xbutton.y_root = root_y;
        event.xbutton.button = Button1;
        // The state field describes the buttons just before the event: none for the press, button
        // 1 held for the release.
        event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
        event.xbutton.same_screen = True;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events it has selected.
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XSync(display, False);
}

bool takes_delete_window(Display* display, Window window, Atom delete_window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
    std::unique_ptr<Atom, XFreeDeleter> owned(protocols);
    for (int i = 0; i < count; ++i) {
        if (protocols[i] == delete_window) return true;
    }
    return false;
}

}  // namespace

int count_windows(pid_t pid) {
    DisplayHandle display = open_display();
    return static_cast<int>(windows_of(display.get(), pid).size());
}

std::string click_embedded_window(pid_t pid) {
    DisplayHandle display = open_display();
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    for (const Found& found : windows_of(d, pid)) {
        // A direct child of the root is a top-level window, not an embedded one.
        if (found.parent == root) continue;
        XWindowAttributes attributes{};
        XGetWindowAttributes(d, found.window, &attributes);
        const int x = attributes.width / 2;
        const int y = attributes.height / 2;
        int root_x = 0, root_y = 0;
        Window child = 0;
        // XTest needs root coordinates, while the sent event carries both kinds. For a 24 by 24
        // window with its corner at 1000,10 the middle 12,12 becomes 1012,22.
        XTranslateCoordinates(d, found.window, root, x, y, &root_x, &root_y, &child);
        if (click_with_xtest(d, root_x, root_y)) {
            return "XTest click at " + std::to_string(root_x) + "," + std::to_string(root_y);
        }
        // Only the first embedded window is clicked; both ways return from inside the loop.
        click_with_send_event(d, found.window, x, y, root_x, root_y);
        return "synthetic click on window " + std::to_string(found.window);
    }
    return {};
}

int close_top_level_windows(pid_t pid) {
    DisplayHandle display = open_display();
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
    // Counts the requests sent; a program may still refuse to close or take its time about it.
    int asked = 0;
    for (const Found& found : windows_of(d, pid)) {
        // Windows that do not announce the protocol are passed over and not counted.
        if (found.parent != root || !takes_delete_window(d, found.window, delete_window)) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found.window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        // Format 32 selects the long members of the data union: the protocol's atom goes first and
        // the timestamp second.
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, found.window, False, NoEventMask, &event);
        ++asked;
    }
    XSync(d, False);
    return asked;
}

}  // namespace velnor::bench
