/*
 * Runs one TrayHost panel call at a time on a worker thread, with busy_ telling other threads
 * whether it is still running.
 */
#include "panel_runner.hpp"

#include <system_error>

#include "common/this_thread.hpp"

namespace velnor {

PanelRunner::~PanelRunner() {
    if (!worker_.joinable()) return;
    if (busy_) host_.request_quit();
    worker_.join();
}

void PanelRunner::open() {
    if (busy_) {  // its window is still open: to the front with it
        host_.raise_panel();
        return;
    }
    start(&TrayHost::open_panel);
}

bool PanelRunner::run_gui_instead() {
    return !busy_ && start(&TrayHost::run_gui_instead);
}

bool PanelRunner::start(void (TrayHost::*show)()) {
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (worker_.joinable()) worker_.join();  // the last one has ended
    // Set before the thread exists, so that the thread's own clearing comes last.
    busy_ = true;
    try {
        worker_ = std::thread([this, show] {
            name_this_thread("velnor-panelrun");
            (host_.*show)();
            busy_ = false;
            if (ended_) ended_();
        });
        return true;
    } catch (const std::system_error&) {
        busy_ = false;
        return false;
    }
}

}  // namespace velnor
