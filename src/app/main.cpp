#include "app/app.hpp"
#include "app/build_config.hpp"
#include "panel/panel.hpp"

int main(int argc, char** argv) {
    velnor::set_panel_program(velnor::compiled_panel_program());
    velnor::run_program(argc, argv, velnor::compiled_settings());
}
