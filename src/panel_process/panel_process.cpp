#include "panel_process.hpp"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <cstdlib>

#include "common/display_platform.hpp"
#include "panel/companion.hpp"
#include "panel_host.hpp"
#include "panel_window.hpp"
#include "qt_common/qt_messages.hpp"
#include "qt_common/qt_plugins.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

QString load_web_channel_library() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace

int run_panel_process(const char* argv0, const Settings& settings, CompanionLink& link) {
    const auto report_failure = [&link](const std::string& why) { link.report_failure(why); };
    // The web engine needs a context shared between its widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Off the record means no files either: Qt would keep compiled shaders
    // under ~/.cache.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    // The engine's set-up report would land on the user's console each time
    // the panel opens.
    if (!std::getenv("QT_LOGGING_RULES")) {
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    }
    // The engine takes switches from the application's arguments as well:
    // it gets the program's name only, whatever this process was started with.
    static int qt_argc = 1;
    static char* qt_argv[] = {const_cast<char*>(argv0), nullptr};
    quiet_qt_platform_messages();  // a missing display is reported in our own words
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velnor"));  // velnor.desktop

    // "offscreen" is where Qt lands without a display: no window can show.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        report_failure(missing_display_reason(display_environment_of_process(qt_plugins_dir())));
        return COMPANION_FAILED_STATUS;
    }
    const QString channel_library = load_web_channel_library();
    if (channel_library.isEmpty()) {
        report_failure("the web channel library is missing");
        return COMPANION_FAILED_STATUS;
    }
    // The program's requests, from the link's thread: closing ends the
    // event loop as closing the window does, so the web engine shuts down
    // in order; another start brings the window to the front.
    QWidget* shown = nullptr;
    link.watch(
        [&app] { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); },
        [&app, &shown] {
            QMetaObject::invokeMethod(
                &app,
                [&shown] {
                    if (!shown) return;
                    shown->showNormal();
                    shown->raise();
                    shown->activateWindow();
                },
                Qt::QueuedConnection);
        });
    struct Unwatch {
        CompanionLink& link;
        ~Unwatch() { link.unwatch(); }
    } unwatch{link};  // before app goes

    // Outlives the window; its read threads are joined when it goes.
    API api(QString::fromStdString(settings.server),
            ReadPacing{settings.no_reader_pause, settings.read_retry_pause});
    {
        PanelWindow window(settings, &api, channel_library);
        window.show();
        shown = &window;
        link.report_shown();
        app.exec();
        shown = nullptr;
    }
    return 0;
}

}  // namespace velnor
