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
#include "service/log_file.hpp"
#include "service/settings.hpp"
#include "single_instance.hpp"
#include "tray/tray.hpp"

namespace velnor {
namespace {

// The log lines' file, from this run's first line on, to the end of the
// process: a second signal's line may come while the run ends.
LogFile* log_file = nullptr;

void log_to_file_only(const std::string& line) {
    if (log_file) log_file->write(line);
}

void log_start(const Settings& settings, std::string_view version) {
    static LogFile file(settings);
    log_file = &file;
    log_to_file_only("[Bridge] Velnor bridge " + log_text(version) + " started: process " +
                     std::to_string(current_process_id()) + ", service " +
                     log_text(settings.server));
    set_log_copy([](std::string_view line) { log_file->write(line); });
}

std::string last_report_text(const HttpResult& last_report) {
    if (last_report.ok())
        return "the last report was answered with status " +
               std::to_string(last_report.response->status);
    return "the last report could not be sent: " + log_text(last_report.error);
}

void log_end_at_once(const std::string& reason) {
    log_to_file_only("[Bridge] Stopped at once (" + reason + "); no last report was sent");
}

// What ended a run mode that returned without a quit request.
std::string run_mode_end(bool tray, PanelShown shown) {
    if (tray) return "the tray ended";
    return shown == PanelShown::Window
               ? "the panel window was closed"
               : "the panel went to the browser and the bridge is not running";
}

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
            log_to_file_only("[Bridge] Stopped (handed over to the running bridge)");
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

void run_program(int argc, char** argv, const Settings& settings, std::string_view version) {
    prepare_process_end();
    prepare_output();
    for (const auto& line : banner_lines()) log_line(line);
    // The banner stays on the console; the file's run begins with its own line.
    log_start(settings, version);

    // Outlives everything that holds it: the bridge, the hand-over listener
    // and the quit requests' thread, each joined before it goes.
    RunMode run_mode;
    // Before any thread exists: the transport's global state, and whatever
    // every later thread inherits from the quit requests' set-up.
    init_http();
    QuitRequests quit_requests = start_quit_requests(run_mode, log_end_at_once);

    std::optional<InstanceHold> instance = claim_or_hand_over(settings, run_mode);
    if (!instance) {
        set_log_copy({});
        std::fflush(stdout);
        return;
    }

    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    {
        NFCBridge bridge(settings);
        bridge.start();
        // Whatever asks for the quit (a signal, the tray's Quit) sets the
        // bridge's threads ending on its own thread at once: the watcher's
        // PC/SC wait, whose cancel is the stop's longest part, is then under
        // way before this thread has woken for the stop.
        const RunMode::Registration stop_begins =
            run_mode.on_quit([&bridge] { bridge.begin_stop(); });
        const bool tray = wants_tray(words);
        PanelShown shown = PanelShown::Window;
        if (tray) {
            run_tray(bridge, run_mode);
        } else {
            shown = run_gui(bridge, run_mode);
        }
        // The quit and then the stop, whatever ended the run mode: from here
        // on a later start waits for this one to end, and then runs. The
        // stop waits for a report or an upload under way, so its last report
        // is the last; every thread of the bridge has ended when it returns.
        run_mode.request_quit(run_mode_end(tray, shown));
        bridge.stop([&](const HttpResult& last_report) {
            // The run is over once its last report is answered: its line,
            // then the hand-over listener and the quit requests' thread set
            // ending together, this thread's connection closed meanwhile,
            // and both joined by their owners, while the bridge's threads
            // end. A later start finds no listener and no socket, then the
            // lock free, and runs; a request to end now is the system's own.
            log_to_file_only("[Bridge] Stopped (" + log_text(run_mode.quit_reason()) + "); " +
                             last_report_text(last_report));
            if (instance) instance->begin_release();
            quit_requests.begin_end();
            close_thread_clients();
            instance.reset();
            quit_requests.end();
        });
    }
    set_log_copy({});
    std::fflush(stdout);
}

}  // namespace velnor
