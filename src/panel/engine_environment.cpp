/*
 * Works out what the web engine's two variables should hold and which notes to print. The process
 * variant copies three variables out of the environment and hands them to engine_environment,
 * which works on its arguments alone. Neither changes the environment: the caller has to apply the
 * result and print the notes.
 */
#include "engine_environment.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace velnor {
namespace {

// The whole text must be the number: "9222" passes, while "9222x", " 9222" and "+9222" fail the
// parse or the end check, and "0" and "70000" fail the range.
std::optional<int> port_number(const std::string& text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// A variable set to nothing counts as unset, so it causes no note.
bool has_value(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

EngineEnvironment engine_environment(const std::optional<std::string>& chromium_flags,
                                     const std::optional<std::string>& remote_debugging,
                                     const std::optional<std::string>& devtools_port,
                                     std::string_view quiet_flags) {
    EngineEnvironment result;
    result.chromium_flags = std::string(quiet_flags);
    std::vector<std::string> ignored;
    for (const auto& [name, value] : {std::pair{ENGINE_FLAGS_VARIABLE, &chromium_flags},
                                      std::pair{ENGINE_DEBUGGING_VARIABLE, &remote_debugging}}) {
        if (has_value(*value)) ignored.emplace_back(name);
    }
    if (!ignored.empty()) {
        // Two variables are looked at, so ignored[1] exists whenever the size is not 1.
        const std::string names =
            ignored.size() == 1 ? ignored[0] + " is" : ignored[0] + " and " + ignored[1] + " are";
        result.notes.push_back(
            "velnor-panel: the panel takes no web engine switches from the environment, so " +
            names + " ignored; set " + std::string(DEVTOOLS_VARIABLE) +
            "=port for a DevTools listener");
    }
    if (has_value(devtools_port)) {
        if (const auto port = port_number(*devtools_port)) {
            result.remote_debugging = "127.0.0.1:" + std::to_string(*port);
            result.notes.push_back(
                "velnor-panel: " + std::string(DEVTOOLS_VARIABLE) +
                " is set: DevTools listen on 127.0.0.1:" + std::to_string(*port) +
                "; every user of this machine can drive the panel page and "
                "read tags through it");
        } else {
            result.notes.push_back("velnor-panel: " + std::string(DEVTOOLS_VARIABLE) +
                                   " is not a port number, so no DevTools listener is opened");
        }
    }
    return result;
}

EngineEnvironment engine_environment_of_process(std::string_view quiet_flags) {
    const auto value = [](const char* name) -> std::optional<std::string> {
        const char* text = std::getenv(name);
        if (!text) return std::nullopt;
        // Copied, because a later change to the environment may invalidate getenv's pointer.
        return std::string(text);
    };
    return engine_environment(value(ENGINE_FLAGS_VARIABLE), value(ENGINE_DEBUGGING_VARIABLE),
                              value(DEVTOOLS_VARIABLE), quiet_flags);
}

}  // namespace velnor
