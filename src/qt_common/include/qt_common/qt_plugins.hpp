// Where this Qt keeps its plugins, for the display choice that must be made
// before the application object exists.
#pragma once

#include <string>

namespace velnor {

// Qt's own plugin directory (as qt.conf or the build set it).
std::string qt_plugins_dir();

}  // namespace velnor
