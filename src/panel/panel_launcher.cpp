// The main program's side of the panel window: the window runs in a companion
// process, so this program never loads a web engine or a GL context.
#include <cctype>
#include <chrono>

#include "common/quit.hpp"
#include "common/self_path.hpp"
#include "companion_process.hpp"
#include "panel_internal.hpp"
#include "service/service.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr auto QUIT_POLL = 100ms;

std::string& panel_program() {
    static auto* name = new std::string;  // set once by main() before any thread
    return *name;
}

}  // namespace

std::string panel_report_text(std::string report) {
    report.resize(std::min(report.size(), MAX_PANEL_REPORT_BYTES));
    while (!report.empty() && std::isspace(static_cast<unsigned char>(report.back()))) {
        report.pop_back();
    }
    // It goes into one log line.
    return log_text(report);
}

void set_panel_program(std::string file_name) {
    panel_program() = std::move(file_name);
}

Outcome run_panel_window(NFCBridge&) {
    if (quit_requested()) return Outcome::done();
    if (panel_program().empty()) return Outcome::failed("no panel program is configured");

    const auto found = find_companion(panel_program(), COMPANION_DIR);
    if (!found) {
        return Outcome::failed("cannot find " + panel_program() + " beside this program or in " +
                               COMPANION_DIR);
    }
    CompanionProcess companion;
    if (Outcome started = companion.start(*found); !started.ok()) return started;

    // While the window shows, another start of the program brings it to the front.
    set_panel_opener(PanelOpener::Window, companion.raiser());
    struct OpenerGuard {
        ~OpenerGuard() { set_panel_opener(PanelOpener::Window, {}); }
    } clear_opener;
    while (!companion.ended()) {
        if (wait_for_quit(QUIT_POLL)) {
            companion.close();
            return Outcome::done();  // ended on request, as a closed window ends
        }
    }
    return companion.outcome();
}

}  // namespace velnor
