/*
 * Sets the library search and the panel program before run_program starts; falling off the end
 * returns status 0.
 */
#include "app/app.hpp"
#include "common/library_search.hpp"
#include "panel/panel.hpp"
#include "process_setup.hpp"
#include "service/build_config.hpp"

int main(int argc, char** argv) {
    velnor::restrict_library_search();
    velnor::set_panel_program(velnor::compiled_panel_program());
    velnor::run_program(argc, argv, velnor::compiled_settings(), velnor::compiled_version());
}
