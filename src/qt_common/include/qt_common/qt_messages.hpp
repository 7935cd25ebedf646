// Qt's own messages about a missing display or platform plugin, which the
// panel and the tray answer with a fallback and a line of their own.
#pragma once

namespace velnor {

// Drops Qt's platform messages (and its notes about XDG_RUNTIME_DIR and a
// web engine without its sandbox); every
// other message goes on to Qt's default handler. Call before the
// application object exists. QT_LOGGING_RULES, when set, leaves all as is.
void quiet_qt_platform_messages();

}  // namespace velnor
