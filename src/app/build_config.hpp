// The settings compiled into this executable: the service origin, the trust
// anchors and the default pacing, with the user's home directory.
#pragma once

#include "service/service.hpp"

namespace velnor {

Settings compiled_settings();

}  // namespace velnor
