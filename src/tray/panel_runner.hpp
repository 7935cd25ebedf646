// "Open Velnor" on a thread of its own, so that a tray stays responsive
// while the panel shows; one panel at a time. Shared by the trays.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "tray/tray_host.hpp"

namespace velnor {

class PanelRunner {
  public:
    // ended is called on the panel's thread once a panel has ended and
    // busy() is false; a tray posts it on to its own thread.
    explicit PanelRunner(TrayHost& host, std::function<void()> ended = {})
        : host_(host), ended_(std::move(ended)) {}
    // A panel still open ends with the tray: a quit is requested for it.
    ~PanelRunner();
    PanelRunner(const PanelRunner&) = delete;
    PanelRunner& operator=(const PanelRunner&) = delete;

    // Shows the panel, or brings its window to the front while it is open.
    void open();
    // For want of a tray: the default mode's panel (TrayHost::run_gui_instead),
    // which open() then raises as it raises its own. False when it could
    // not be started.
    bool run_gui_instead();
    bool busy() const { return busy_; }

  private:
    bool start(void (TrayHost::*show)());

    TrayHost& host_;
    const std::function<void()> ended_;
    std::atomic<bool> busy_{false};
    std::thread worker_;
};

}  // namespace velnor
