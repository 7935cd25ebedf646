// The program's entry: banner, one bridge, its run mode, the final stop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/settings.hpp"

namespace velnor {

// The four banner lines, UTF-8, without line ends.
const std::vector<std::string>& banner_lines();

// Tray mode: some word equals "--tray" exactly.
bool wants_tray(const std::vector<std::string_view>& words);

// Runs the whole program. A start that handed over to the running bridge
// returns (status 0); a bridge's process ends with status 0 after the last
// status report, without waiting for the background threads. version is the
// program's, for the log file's first line of the run.
void run_program(int argc, char** argv, const Settings& settings, std::string_view version);

}  // namespace velnor
