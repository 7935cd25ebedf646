/*
 * Lets a build without the window link; the fixed failure makes show_panel open the browser.
 */
#include "panel_internal.hpp"

namespace velnor {

Outcome run_panel_window(RunMode&) {
    return Outcome::failed("this build has no panel window");
}

}  // namespace velnor

namespace velnor {

void set_panel_program(std::string) {}

}  // namespace velnor
