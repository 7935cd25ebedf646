// posix_spawn settings for every child process the tree starts.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace velnor {

// File actions and attributes for posix_spawn, released on destruction. The
// child starts with an empty signal mask and default handlers: the main
// program blocks SIGINT/SIGTERM in every thread and ignores SIGPIPE, and
// both would otherwise be inherited across exec.
class SpawnSetup {
  public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with signal blocked, for a child that unblocks it once
    // its handler is in place, so that one sent early is not lost or fatal.
    void block_in_child(int signal);
    // Every descriptor from first on is closed in the child (none leaks in).
    void close_from(int first);

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    sigset_t child_mask_;
};

}  // namespace velnor
