// One bridge per user: a lock held for the process's life, and a local
// socket on which a later start hands over to the running bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velnor {

enum class InstanceRole {
    First,       // this process holds the lock and listens for later starts
    HandedOver,  // another bridge runs; it was told about this start
    Unchecked,   // the lock could not be set up; runs unguarded (detail says why)
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Unchecked;
    std::string detail;
};

// Called on the listener's thread for each later start; returns whether the
// running bridge opened its panel for it.
using AnotherStartHandler = std::function<bool()>;

// Where the lock and the socket live: $XDG_RUNTIME_DIR when it is a private
// directory of this user, else the given state directory.
std::filesystem::path instance_directory(const std::filesystem::path& state_dir);

// Claims the single instance in dir. As First, the lock is held and the
// handler called until the process ends; nothing is ever released earlier,
// and a crashed process leaves no lock behind (the kernel drops it).
InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    AnotherStartHandler on_another_start);

}  // namespace velnor
