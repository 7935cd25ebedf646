#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "bridge/bridge.hpp"
#include "common/log.hpp"
#include "common/run_mode.hpp"
#include "panel/panel.hpp"
#include "process_setup.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"
#include "single_instance.hpp"
#include "tray/tray.hpp"

namespace velnor {
namespace {

// Another start of the bridge by this user ends in this one: a run mode that
// can show the panel shows it; a stopping one takes no hand-over, and that
// start runs once this one has ended.
RunMode::OpenOutcome on_another_start(RunMode& run_mode) {
    const RunMode::OpenOutcome outcome = run_mode.open_panel();
    if (outcome == RunMode::OpenOutcome::Refused)
        log_line("[Bridge] Another start was refused: this bridge is already running");
    return outcome;
}

// Never two bridges polling with one token and racing for one card: a later
// start hands over to the running one and ends here (none: this start ends).
std::optional<InstanceHold> claim_or_hand_over(const Settings& settings, RunMode& run_mode) {
    InstanceClaim claim = claim_single_instance(settings.state_dir(),
                                                [&run_mode] { return on_another_start(run_mode); });
    switch (claim.role) {
        case InstanceRole::First:
        case InstanceRole::FirstUnreachable:
        case InstanceRole::Unchecked:
            if (claim.outcome == HandOverOutcome::WaitedForStop)
                log_line(
                    "[Bridge] The running bridge was stopping; this start runs now that it has "
                    "ended");
            if (claim.role != InstanceRole::First)
                log_line("[Bridge] Single-instance check: " + log_text(claim.detail));
            return std::move(claim.hold);
        case InstanceRole::NoStateDirectory:
            return std::move(claim.hold);
        case InstanceRole::HandedOver:
            log_line(claim.outcome == HandOverOutcome::Opened
                         ? "[Bridge] Velnor is already running for this user; its panel opens there"
                         : "[Bridge] Velnor is already running for this user; this start ends");
            return std::nullopt;
    }
    return std::move(claim.hold);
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

    // Never destroyed, as the process ends in _Exit: every thread that
    // holds it (signals, later starts, the run mode) may use it until then.
    RunMode run_mode;
    // Before any thread exists: the transport's global state, and whatever
    // every later thread inherits from the quit requests' set-up.
    init_http();
    const QuitRequests quit_requests = start_quit_requests(run_mode);

    std::optional<InstanceHold> instance = claim_or_hand_over(settings, run_mode);
    if (!instance) {
        std::fflush(stdout);
        return;
    }

    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);

    // Never destroyed: the abandoned loop threads use it until the end.
    auto* bridge = new NFCBridge(settings);
    bridge->start();
    if (wants_tray(words)) {
        run_tray(*bridge, run_mode);
    } else {
        run_gui(*bridge, run_mode);
    }
    // From here on a later start waits for this one to end, and then runs.
    run_mode.request_quit();
    bridge->stop();
    run_mode.set_stopped();
    instance.reset();  // later starts find no listener and no socket, then the lock free
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace velnor
