// Which display platform the Qt parts (the panel process, the tray module)
// start Qt with, and what was missing when none could be used. Decided
// without Qt, from the environment and the plugin files Qt would load.
#pragma once

#include <optional>
#include <string>

namespace velnor {

struct DisplayEnvironment {
    std::string qt_platform;      // QT_QPA_PLATFORM; empty: unset
    bool x11 = false;             // DISPLAY names a display
    bool wayland = false;         // WAYLAND_DISPLAY names a display
    bool wayland_plugin = false;  // Qt's Wayland platform plugin is installed
};

// The platform list to start Qt with (QT_QPA_PLATFORM's form, tried in
// order), or none when the user's QT_QPA_PLATFORM holds. X11 where DISPLAY
// names one, Wayland where only WAYLAND_DISPLAY does and the plugin is
// there. Always "offscreen" last: Qt aborts when no platform starts, and
// landing there tells the program that no window can show.
std::optional<std::string> qt_platform_for(const DisplayEnvironment& environment);

// Why no window can show, once Qt started in this environment (with
// QT_QPA_PLATFORM as it was then) landed on "offscreen": "no display" when
// there is none at all, else what stood in the way.
std::string missing_display_reason(const DisplayEnvironment& environment);

// This process's environment. The Wayland plugin is looked for where Qt
// looks: QT_QPA_PLATFORM_PLUGIN_PATH, "platforms" under each directory of
// QT_PLUGIN_PATH, and under qt_plugins_dir (Qt's own plugin directory).
DisplayEnvironment display_environment_of_process(const std::string& qt_plugins_dir);

// Whether this process's environment names a desktop display of either kind.
bool display_named_in_process();

}  // namespace velnor
