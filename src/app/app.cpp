#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "bridge/bridge.hpp"
#include "common/quit.hpp"
#include "panel/panel.hpp"
#include "process_setup.hpp"
#include "single_instance.hpp"
#include "tray/tray.hpp"

namespace velnor {
namespace {

// Another start of the bridge by this user ends in this one: a run mode that
// can show the panel shows it; otherwise the start is only refused.
bool on_another_start() {
    if (request_open_panel()) return true;
    log_line("[Bridge] Another start was refused: this bridge is already running");
    return false;
}

// Never two bridges polling with one token and racing for one card: a later
// start hands over to the running one and ends here.
void claim_or_hand_over(const Settings& settings) {
    const InstanceClaim claim =
        claim_single_instance(instance_directory(settings.state_dir()), on_another_start);
    switch (claim.role) {
        case InstanceRole::First:
            if (!claim.detail.empty())
                log_line("[Bridge] Single-instance check: " + log_text(claim.detail));
            return;
        case InstanceRole::Unchecked:
            // Only an unusable state directory leaves no place for the lock;
            // the bridge then holds no token either and says so itself.
            return;
        case InstanceRole::HandedOver:
            log_line(claim.detail == "opened"
                         ? "[Bridge] Velnor is already running for this user; its panel opens there"
                         : "[Bridge] Velnor is already running for this user; this start ends");
            std::fflush(stdout);
            std::_Exit(0);
    }
}

}  // namespace

const std::vector<std::string>& banner_lines() {
    // UTF-8; each line is 37 characters wide.
    static const std::vector<std::string> lines{
        "╔═══════════════════════════════════╗",
        "║        Velnor for Windows         ║",
        "║    NFC Bridge + Management Panel  ║",
        "╚═══════════════════════════════════╝",
    };
    return lines;
}

bool wants_tray(const std::vector<std::string_view>& words) {
    for (const auto word : words) {
        if (word == "--tray") return true;
    }
    return false;
}

void run_program(int argc, char** argv, const Settings& settings) {
    prepare_output();
    for (const auto& line : banner_lines()) log_line(line);

    // Before any thread exists: the transport's global state, and whatever
    // every later thread inherits from the quit requests' set-up.
    init_http();
    start_quit_requests();

    claim_or_hand_over(settings);

    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);

    // Never destroyed: the abandoned loop threads use it until the end.
    auto* bridge = new NFCBridge(settings);
    bridge->start();
    if (wants_tray(words)) {
        run_tray(*bridge);
    } else {
        run_gui(*bridge);
    }
    bridge->stop();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace velnor
