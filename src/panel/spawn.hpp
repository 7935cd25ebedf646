// posix_spawn settings shared by the programs the panel mode starts.
#pragma once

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

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace velnor
