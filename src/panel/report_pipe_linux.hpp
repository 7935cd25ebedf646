// The companion's report pipe as the launcher reads it on Linux.
#pragma once

#include <cstddef>
#include <string>

namespace velnor {

// What is there to read now, at most limit bytes: the writer may keep the
// pipe open (a process the companion started), so this never waits.
std::string read_available(int fd, std::size_t limit);

}  // namespace velnor
