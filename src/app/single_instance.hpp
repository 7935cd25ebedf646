// One bridge per user and state directory: a lock held for the process's
// life, and a channel on which a later start hands over to the running
// bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/run_mode.hpp"

namespace velnor {

enum class InstanceRole {
    First,  // this process holds the lock and listens for later starts
    // This process holds the lock, but later starts cannot reach it (detail
    // says why).
    FirstUnreachable,
    HandedOver,  // another bridge runs; it was told about this start
    Unchecked,   // the lock could not be set up or trusted; runs unguarded (detail says why)
    // No usable state directory to hold the lock; runs unguarded, and the
    // bridge, which then has no token either, says so itself.
    NoStateDirectory,
};

// What the running bridge did with a hand-over.
enum class HandOverOutcome {
    None,         // no hand-over happened
    Opened,       // its panel will show
    Refused,      // it runs, but has nothing to show
    Unreachable,  // it holds the lock but did not answer
    // It was stopping: this start waited for it to end, and is First now.
    WaitedForStop,
};

// What this process holds as the bridge for its state directory: the lock,
// and, as First, the listener that answers later starts on a thread of its
// own. When it goes, the listener is woken and waited for (an answer under
// way is given first), the hand-over channel it made is removed while it is
// still its own, and the lock is let go: a later start then runs.
class InstanceHold {
  public:
    struct Impl;  // each platform's
    struct Deleter {
        void operator()(Impl* impl) const noexcept;
    };
    using Held = std::unique_ptr<Impl, Deleter>;

    InstanceHold() noexcept = default;
    explicit InstanceHold(Held held) noexcept : held_(std::move(held)) {}

    // Wakes the listener to end (an answer under way is given first), so
    // that the hold's end only waits for what is left of it. A later start
    // that comes meanwhile finds no answer and waits for the lock.
    void begin_release() noexcept;

  private:
    Held held_;
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Unchecked;
    HandOverOutcome outcome = HandOverOutcome::None;
    std::string detail;  // why later starts cannot reach it, or why it runs unguarded
    InstanceHold hold;   // kept for as long as this process is the bridge
};

// Called on the listener's thread for each later start: whether the running
// bridge shows its panel for it, or is stopping and takes no hand-over.
using AnotherStartHandler = std::function<RunMode::OpenOutcome()>;

// Claims the single instance for the state directory: the lock lies there,
// next to the token it protects, whatever the environment. As First, the
// lock is held and the handler called until the claim's hold goes; a
// crashed process leaves no lock behind.
InstanceClaim claim_single_instance(const std::filesystem::path& state_dir,
                                    AnotherStartHandler on_another_start);

// What the listener answers a later start, on every platform: the
// handler's outcome; Refused without a handler or when it fails.
RunMode::OpenOutcome answer_another_start(const AnotherStartHandler& on_another_start) noexcept;

}  // namespace velnor
