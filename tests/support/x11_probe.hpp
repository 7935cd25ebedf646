// A look at an X display from outside, as a user or a window manager sees
// it: the windows, where they are, and the polite close a window's close
// button sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::testing {

struct XWindow {
    unsigned long id = 0;
    unsigned long parent = 0;
    bool parent_is_root = false;
    std::string name;      // WM_NAME
    std::string instance;  // WM_CLASS, first part
    bool viewable = false;
    bool override_redirect = false;  // popups such as menus
    int x = 0, y = 0;                // on the root window
    int width = 0, height = 0;
};

class XProbe {
  public:
    // Opens the display (default: $DISPLAY); throws std::runtime_error.
    explicit XProbe(const std::string& display = {});
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    std::vector<XWindow> windows();  // the whole tree, depth first
    // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
    void close(unsigned long window);
    // Whether some client owns the tray selection of screen 0.
    bool tray_owned();
    // The smallest size the window asks its window manager for.
    std::optional<std::pair<int, int>> minimum_size(unsigned long window);
    // The colour shown at x, y inside the window, as 0xRRGGBB.
    std::optional<unsigned long> pixel(unsigned long window, int x, int y);
    // What the screen shows in the rectangle (root coordinates), clipped to
    // the screen: rows of RGBA pixels; none when nothing of it can be read.
    struct Capture {
        int x = 0, y = 0, width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
    };
    std::optional<Capture> capture(int x, int y, int width, int height);
    // Waits until the rectangle shows the same pixels over several looks in
    // a row: what is drawn there has settled. False when it never does.
    bool wait_settled(int x, int y, int width, int height, std::chrono::milliseconds timeout);
    // Saves the same as a PNG; false when it cannot be read or written.
    bool screenshot(const std::filesystem::path& path, int x, int y, int width, int height);

  private:
    void* display_;
};

// Where the GUI tests keep their screenshots: $VELNOR_SCREENSHOT_DIR, else
// the build directory's screenshots/.
std::filesystem::path screenshot_dir();

// Runs xdotool with the arguments; false when it fails or is missing.
bool xdotool(const std::vector<std::string>& arguments);
bool have_xdotool();

}  // namespace velnor::testing
