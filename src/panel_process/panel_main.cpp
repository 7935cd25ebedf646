// velnor-panel: the panel window, run by the main program in a process of
// its own (see panel_launcher.cpp) so that the main program never carries
// the web engine.
#include <cstdio>
#include <cstdlib>

#include "panel/companion.hpp"
#include "panel_process.hpp"
#include "qt_common/qt_plugins.hpp"
#include "service/build_config.hpp"

namespace {

// Keeps the web engine quiet on a closed network (no update checks, no
// reporting, no background fetching) and on the program's output, which is
// its log: the engine's own diagnostics (a certificate it does not know, a
// GPU it lacks) stay off it. The engine takes no other switches.
constexpr const char* QUIET_CHROMIUM_FLAGS =
    "--disable-background-networking --disable-component-update --disable-domain-reliability "
    "--disable-breakpad --no-first-run --no-pings --disable-logging --log-level=3";

}  // namespace

int main(int argc, char** argv) {
    velnor::CompanionLink link(argc, argv);
    velnor::CompanionLink::prepare_process(QUIET_CHROMIUM_FLAGS, velnor::qt_plugins_dir());
    if (!link.bind_to_parent()) return 0;
    const int status = velnor::run_panel_process(argc > 0 ? argv[0] : "velnor-panel",
                                                 velnor::compiled_settings(), link);
    // The web engine's own threads may still run; they must not meet
    // torn-down statics.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
