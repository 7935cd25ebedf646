// The web engine's environment as the companion sets it before the engine
// starts, the same on every platform: the program's quiet switches and no
// DevTools listener, unless the developer switch VELNOR_PANEL_DEVTOOLS asks
// for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

inline constexpr const char* DEVTOOLS_VARIABLE = "VELNOR_PANEL_DEVTOOLS";
// The variables through which the engine would take switches from whoever
// set the environment.
inline constexpr const char* ENGINE_FLAGS_VARIABLE = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr const char* ENGINE_DEBUGGING_VARIABLE = "QTWEBENGINE_REMOTE_DEBUGGING";

struct EngineEnvironment {
    // The values to give QTWEBENGINE_CHROMIUM_FLAGS and
    // QTWEBENGINE_REMOTE_DEBUGGING (none: unset).
    std::string chromium_flags;
    std::optional<std::string> remote_debugging;
    // What the companion says about it on standard error, a line each.
    std::vector<std::string> notes;
};

// From the values the companion found (none: unset). The engine's switches
// reach far beyond DevTools (--disable-web-security, --user-data-dir, a
// proxy), and its own parser decides what a word is, so the panel takes none
// of them from the environment: the engine always gets quiet_flags, and
// says once that the variables were ignored. VELNOR_PANEL_DEVTOOLS=port
// opens a DevTools listener on 127.0.0.1:port, and says so.
EngineEnvironment engine_environment(const std::optional<std::string>& chromium_flags,
                                     const std::optional<std::string>& remote_debugging,
                                     const std::optional<std::string>& devtools_port,
                                     std::string_view quiet_flags);
// The same, from this process's environment.
EngineEnvironment engine_environment_of_process(std::string_view quiet_flags);

}  // namespace velnor
