#include "engine_environment.hpp"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace velnor {
namespace {

// Chromium takes a switch with "--", "-" or (on Windows) "/" before its name.
bool is_debugging_switch(std::string_view word) {
    const auto name_starts = word.find_first_not_of("-/");
    if (name_starts == std::string_view::npos || name_starts > 2) return false;
    return word.substr(name_starts).starts_with("remote-debugging");
}

std::optional<int> port_number(const std::string& text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

EngineEnvironment engine_environment(const std::optional<std::string>& chromium_flags,
                                     const std::optional<std::string>& remote_debugging,
                                     const std::optional<std::string>& devtools_port,
                                     std::string_view quiet_flags) {
    EngineEnvironment result;
    bool dropped = remote_debugging && !remote_debugging->empty();
    std::string kept;
    if (chromium_flags) {
        // The engine splits the variable at white space, as this does.
        std::istringstream words(*chromium_flags);
        for (std::string word; words >> word;) {
            if (is_debugging_switch(word)) {
                dropped = true;
                continue;
            }
            if (!kept.empty()) kept += ' ';
            kept += word;
        }
    }
    result.chromium_flags = kept.empty() ? std::string(quiet_flags) : kept;
    if (dropped) {
        result.notes.push_back(
            "velnor-panel: the web engine's remote debugging settings are ignored; set " +
            std::string(DEVTOOLS_VARIABLE) + "=port for a DevTools listener");
    }
    if (devtools_port && !devtools_port->empty()) {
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
        return std::string(text);
    };
    return engine_environment(value("QTWEBENGINE_CHROMIUM_FLAGS"),
                              value("QTWEBENGINE_REMOTE_DEBUGGING"), value(DEVTOOLS_VARIABLE),
                              quiet_flags);
}

}  // namespace velnor
