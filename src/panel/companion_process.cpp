// What the launcher makes of the companion's report and end, the same on
// every platform; the platform files read the channel and the status.
#include "companion_process.hpp"

#include <cstring>

#include "panel/companion.hpp"

namespace velnor {

bool CompanionProcess::window_shown() {
    const std::size_t mark = std::strlen(WINDOW_SHOWN_REPORT);
    if (received_.size() < mark) received_ += read_report(mark - received_.size());
    return received_ == WINDOW_SHOWN_REPORT;
}

Outcome CompanionProcess::outcome() {
    // The status decides; what it wrote is only the reason.
    const End how = end();
    if (how.exit_status == 0ul) return Outcome::done();
    std::string report = panel_report_text(received_ + read_report(MAX_PANEL_REPORT_BYTES));
    if (report.empty()) return Outcome::failed(how.how);
    if (how.exit_status == static_cast<unsigned long>(COMPANION_FAILED_STATUS))
        return Outcome::failed(std::move(report));
    return Outcome::failed(how.how + ": " + report);
}

}  // namespace velnor
