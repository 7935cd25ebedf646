#include "panel_process.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>

#include "panel/companion.hpp"
#include "panel_host.hpp"
#include "panel_window.hpp"
#include "qt_common/qt_messages.hpp"

namespace velnor {
namespace {

QString load_web_channel_library() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// SIGTERM (the main program, or its death) and SIGINT end the event loop
// like closing the window, so the web engine shuts down in order. SIGUSR1
// (another start of the program) brings the window to the front.
int signal_sockets[2] = {-1, -1};
constexpr char QUIT_BYTE = 'q';
constexpr char RAISE_BYTE = 'r';

void on_signal(int signal) {
    const char byte = signal == SIGUSR1 ? RAISE_BYTE : QUIT_BYTE;
    [[maybe_unused]] auto ignored = ::write(signal_sockets[1], &byte, 1);
}

void handle_signals(QApplication& app, std::function<void()> raise) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_sockets) != 0) return;
    auto* notifier = new QSocketNotifier(signal_sockets[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [raise = std::move(raise)] {
        char byte = 0;
        if (::read(signal_sockets[0], &byte, 1) != 1) return;
        if (byte == RAISE_BYTE) {
            raise();
        } else {
            QCoreApplication::quit();
        }
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    // The launcher starts this process with SIGUSR1 blocked, so one sent
    // before this point waits here instead of ending the process.
    sigset_t raise_signal;
    sigemptyset(&raise_signal);
    sigaddset(&raise_signal, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &raise_signal, nullptr);
}

}  // namespace

int run_panel_process(const char* argv0, const Settings& settings,
                      const std::function<void(const std::string&)>& report_failure) {
    // The web engine needs a context shared between its widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's set-up report would land on the user's console each time
    // the panel opens.
    if (!std::getenv("QT_LOGGING_RULES")) {
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    }
    static int qt_argc = 1;
    static char* qt_argv[] = {const_cast<char*>(argv0), nullptr};
    quiet_qt_platform_messages();  // a missing display is reported in our own words
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velnor"));  // velnor.desktop

    // "offscreen" is where Qt lands without a display: no window can show.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        report_failure("no display");
        return COMPANION_FAILED_STATUS;
    }
    const QString channel_library = load_web_channel_library();
    if (channel_library.isEmpty()) {
        report_failure("the web channel library is missing");
        return COMPANION_FAILED_STATUS;
    }
    QWidget* shown = nullptr;
    handle_signals(app, [&shown] {
        if (!shown) return;
        shown->showNormal();
        shown->raise();
        shown->activateWindow();
    });

    // Never destroyed: read threads may post results to it until the end.
    auto* api = new API(QString::fromStdString(settings.server),
                        ReadPacing{settings.no_reader_pause, settings.read_retry_pause});
    {
        PanelWindow window(settings, api, channel_library);
        window.show();
        shown = &window;
        app.exec();
        shown = nullptr;
    }
    return 0;
}

}  // namespace velnor
