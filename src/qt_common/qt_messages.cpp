/*
 * Puts a filter in front of the message handler Qt had, dropping known start-up noise and passing
 * the rest on.
 */
#include "qt_common/qt_messages.hpp"

#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>

namespace velnor {
namespace {

QtMessageHandler default_handler = nullptr;

void filter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool platform = context.category && std::strncmp(context.category, "qt.qpa", 6) == 0;
    const bool runtime_dir = message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"));
    // The panel says this in its own words, once.
    const bool sandbox = message == QLatin1String("Sandboxing disabled by user.");
    // A fatal message passes even from qt.qpa: Qt aborts after it, and the reason would be lost.
    if (type != QtFatalMsg && (platform || runtime_dir || sandbox)) return;
    if (default_handler) default_handler(type, context, message);
}

}  // namespace

void quiet_qt_platform_messages() {
    const char* rules = std::getenv("QT_LOGGING_RULES");
    if (rules && *rules) return;
    // Run this once: a second call would store filter as its own default_handler, which would then
    // recurse without end.
    default_handler = qInstallMessageHandler(filter);
}

}  // namespace velnor
