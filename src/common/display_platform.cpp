/*
 * Chooses the list of Qt platforms to try from the process environment, and words the reason when
 * no display could be opened. The environment is first read into a DisplayEnvironment; the choice
 * and the reason then depend on that value alone, so both can be worked out without touching the
 * process. A Wayland display counts for the choice only when its plugin file was found.
 */
#include "common/display_platform.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace velnor {
namespace {

// The files of Debian's qt6-wayland that answer to the platform "wayland".
constexpr const char* WAYLAND_PLUGIN_FILES[] = {"libqwayland-egl.so", "libqwayland-generic.so"};
constexpr const char* MISSING_WAYLAND_PLUGIN =
    "WAYLAND_DISPLAY is set but Qt's Wayland platform plugin is missing; install qt6-wayland";

bool set(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return value && *value;
}

std::string value_of(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::filesystem::path> split_paths(std::string_view list) {
    std::vector<std::filesystem::path> paths;
    // Empty items are dropped: "/a::/b:" gives /a and /b, and the trailing colon ends the loop
    // with an empty list.
    while (!list.empty()) {
        const auto end = list.find(':');
        const auto item = list.substr(0, end);
        if (!item.empty()) paths.emplace_back(item);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return paths;
}

bool wayland_plugin_in(const std::filesystem::path& dir) {
    for (const char* file : WAYLAND_PLUGIN_FILES) {
        // With an error code, a directory that is missing or unreadable counts as lacking the
        // plugin instead of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(dir / file, error)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> qt_platform_for(const DisplayEnvironment& environment) {
    if (!environment.qt_platform.empty()) return std::nullopt;
    const bool wayland = environment.wayland && environment.wayland_plugin;
    // Where both are there (Xwayland), X11 first: it is what ran before and
    // what every tray kind works with.
    if (environment.x11 && wayland) return "xcb;wayland;offscreen";
    if (environment.x11) return "xcb;offscreen";
    if (wayland) return "wayland;offscreen";
    // Also reached when Wayland is named but its plugin is missing.
    return "offscreen";
}

std::string missing_display_reason(const DisplayEnvironment& environment) {
    DisplayEnvironment unset = environment;
    // Clearing the setting yields the choice made without it. With X11 alone, a QT_QPA_PLATFORM of
    // "xcb;offscreen" equals that choice, so the display itself is blamed below; "vnc" differs, so
    // the variable is.
    unset.qt_platform.clear();
    if (!environment.qt_platform.empty() && qt_platform_for(unset) != environment.qt_platform) {
        return "QT_QPA_PLATFORM gave Qt no display";
    }
    const bool wayland_missing = environment.wayland && !environment.wayland_plugin;
    // The cases naming both displays must come before the single ones, which would otherwise
    // mention only one.
    if (environment.x11 && environment.wayland && environment.wayland_plugin) {
        return "neither the X display in DISPLAY nor the Wayland display in WAYLAND_DISPLAY "
               "could be opened";
    }
    if (environment.x11 && wayland_missing) {
        return "the X display in DISPLAY could not be opened, and " +
               std::string(MISSING_WAYLAND_PLUGIN);
    }
    if (environment.x11) return "the X display in DISPLAY could not be opened";
    if (wayland_missing) return MISSING_WAYLAND_PLUGIN;
    if (environment.wayland) return "the Wayland display in WAYLAND_DISPLAY could not be opened";
    return "no display";
}

bool display_named_in_process() {
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

DisplayEnvironment display_environment_of_process(const std::string& qt_plugins_dir) {
    DisplayEnvironment environment;
    environment.qt_platform = value_of("QT_QPA_PLATFORM");
    environment.x11 = set("DISPLAY");
    environment.wayland = set("WAYLAND_DISPLAY");
    if (!environment.wayland) return environment;  // the plugin does not matter then
    // Entries of this variable are searched as they stand, while those of QT_PLUGIN_PATH and the
    // given directory get "platforms" appended: /opt/qt becomes /opt/qt/platforms.
    std::vector<std::filesystem::path> dirs = split_paths(value_of("QT_QPA_PLATFORM_PLUGIN_PATH"));
    for (const auto& dir : split_paths(value_of("QT_PLUGIN_PATH")))
        dirs.push_back(dir / "platforms");
    if (!qt_plugins_dir.empty())
        dirs.push_back(std::filesystem::path(qt_plugins_dir) / "platforms");
    for (const auto& dir : dirs) {
        if (wayland_plugin_in(dir)) {
            environment.wayland_plugin = true;
            break;
        }
    }
    return environment;
}

}  // namespace velnor
