/*
 * Prepares posix_spawn attributes so that a child starts with an empty signal mask and default
 * signal actions, whatever the parent has set.
 */
#include <csignal>

#include "common/spawn_posix.hpp"

namespace velnor {

SpawnSetup::SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigemptyset(&child_mask_);
    posix_spawnattr_setsigmask(&attributes_, &child_mask_);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void SpawnSetup::block_in_child(int signal) {
    sigaddset(&child_mask_, signal);
    // The attributes hold a copy of the mask, so each change must be set again.
    posix_spawnattr_setsigmask(&attributes_, &child_mask_);
}

void SpawnSetup::close_from(int first) {
    // File actions run in the order added.
    posix_spawn_file_actions_addclosefrom_np(&actions_, first);
}

SpawnSetup::~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
}

}  // namespace velnor
