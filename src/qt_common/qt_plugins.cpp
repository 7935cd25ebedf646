/*
 * Asks QLibraryInfo for the plugin path, which needs no application object.
 */
#include "qt_common/qt_plugins.hpp"

#include <QLibraryInfo>

namespace velnor {

std::string qt_plugins_dir() {
    return QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
}

}  // namespace velnor
