#include "app/app.hpp"
#include "app/build_config.hpp"

int main(int argc, char** argv) { velnor::run_program(argc, argv, velnor::compiled_settings()); }
