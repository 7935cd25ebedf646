// The main program's side of the panel window: the window runs in a companion
// process, so this program never loads a web engine or a GL context.
#include <cctype>
#include <chrono>
#include <cstring>

#include "common/log.hpp"
#include "common/self_path.hpp"
#include "companion_process.hpp"
#include "panel/companion.hpp"
#include "panel_internal.hpp"

namespace velnor {
namespace {

std::string& panel_program() {
    static std::string name;  // set once by main() before any thread
    return name;
}

}  // namespace

std::string panel_report_text(std::string report) {
    if (report.rfind(WINDOW_SHOWN_REPORT, 0) == 0)
        report.erase(0, std::strlen(WINDOW_SHOWN_REPORT));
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

Outcome run_panel_window(RunMode& run_mode) {
    if (run_mode.quit_requested()) return Outcome::done();
    if (panel_program().empty()) return Outcome::failed("no panel program is configured");

    const auto found = find_companion(panel_program(), COMPANION_DIR);
    if (!found) {
        return Outcome::failed("cannot find " + panel_program() + " beside this program or in " +
                               COMPANION_DIR);
    }
    CompanionProcess companion;
    if (Outcome started = companion.start(*found); !started.ok()) return started;

    // Once the window shows, another start of the program brings it to the
    // front; before, nothing would show for it. Removed before the companion goes.
    RunMode::Registration opener;
    // The wait below sleeps until the companion ends or speaks, or the quit.
    const RunMode::Registration waker = run_mode.on_quit([&companion] { companion.wake(); });
    bool shown = false;
    while (!companion.ended()) {
        if (!shown && companion.window_shown()) {
            shown = true;
            opener = run_mode.add_opener(RunMode::Opener::Window, companion.raiser());
        }
        if (run_mode.quit_requested()) {
            opener.reset();
            companion.close();
            return Outcome::done();  // ended on request, as a closed window ends
        }
        companion.wait();
    }
    opener.reset();
    return companion.outcome();
}

}  // namespace velnor
