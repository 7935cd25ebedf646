#include "panel_internal.hpp"

namespace velnor {

std::optional<std::string> run_panel_window(NFCBridge&, RunMode&) {
    return std::string("this build has no panel window");
}

}  // namespace velnor

namespace velnor {

void set_panel_program(std::string) {}

}  // namespace velnor
