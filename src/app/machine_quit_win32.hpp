// Windows: the quit request an administrator gives every running bridge on
// the machine at once, in every session, with no window needed: the value
// StopBridges under HKLM\Software\Velnor (the installers' key, which only
// administrators may write). The uninstallers set it before the program's
// files go, so that each bridge ends as on Ctrl+C and sends its last report.
#pragma once

#include <thread>

#include "common/run_mode.hpp"
#include "common/unique_handle_win32.hpp"

namespace velnor {

// Watches the key on a thread of its own; the value there (now or later)
// becomes run_mode's quit request. No key (a bridge not installed), no
// watch. When it goes the watch is woken and waited for; run_mode outlives it.
class MachineQuitWatch {
  public:
    MachineQuitWatch() noexcept = default;
    explicit MachineQuitWatch(RunMode& run_mode);
    MachineQuitWatch(MachineQuitWatch&&) noexcept = default;
    MachineQuitWatch& operator=(MachineQuitWatch&&) noexcept = default;
    ~MachineQuitWatch();
    // Sets the watch ending; its end then only waits for it.
    void wake() noexcept;

  private:
    UniqueHandle stop_;  // set: the watch ends
    std::thread watch_;
};

inline MachineQuitWatch watch_machine_quit_request(RunMode& run_mode) {
    return MachineQuitWatch(run_mode);
}

}  // namespace velnor
