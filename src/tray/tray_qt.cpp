#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>

#include "common/display_platform.hpp"
#include "panel_runner.hpp"
#include "qt_common/qt_messages.hpp"
#include "qt_common/qt_plugins.hpp"
#include "tray/tray.hpp"
#include "tray/tray_host.hpp"
#include "tray_icon_qt.hpp"
#include "tray_watch_qt.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;

// A desktop's tray often appears only after the programs it autostarts.
constexpr auto TRAY_WAIT_MS = std::chrono::milliseconds(5s).count();
constexpr auto TRAY_POLL = 250ms;

// Qt's command line for this process: the display platform, unless the
// user's QT_QPA_PLATFORM holds ("offscreen" last means there is no
// display). It is given as -platform rather than through QT_QPA_PLATFORM,
// since other threads already run and may read the environment.
class QtArguments {
  public:
    QtArguments() {
        if (auto platform = qt_platform_for(display_environment_of_process(qt_plugins_dir()))) {
            words_.push_back("-platform");
            words_.push_back(std::move(*platform));
        }
        for (auto& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
        count_ = static_cast<int>(words_.size());
    }
    int& count() { return count_; }
    char** values() { return pointers_.data(); }

  private:
    std::vector<std::string> words_{"velnor-bridge"};
    std::vector<char*> pointers_;
    int count_ = 0;
};

// Lets a quit request, from any thread, end the application's event loops
// for as long as the application exists: the host calls the handler no
// more once it is cleared.
class QuitGate {
  public:
    QuitGate(TrayHost& host, QCoreApplication* app) : host_(host) {
        host_.set_quit_handler([app] {
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    }
    ~QuitGate() { host_.set_quit_handler({}); }
    QuitGate(const QuitGate&) = delete;
    QuitGate& operator=(const QuitGate&) = delete;

  private:
    TrayHost& host_;
};

// Runs the event loop until a tray of either kind is there (true), or until
// give_up() (false).
bool wait_for_tray(const TrayWatch& trays, const std::function<bool()>& give_up) {
    bool found = trays.available();
    if (found) return true;
    QEventLoop loop;
    const auto check = [&] {
        found = trays.available();
        if (found || give_up()) loop.quit();
    };
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, check);
    QObject::connect(&trays, &TrayWatch::host_appeared, check);
    tick.start(TRAY_POLL);
    loop.exec();
    return found;
}

// Shows the icon until "Quit" or a quit request. Without a tray for a while,
// runs the panel mode instead, and a tray that comes up meanwhile gets the
// icon. False when this system has no display, or the tray went away, so
// that the panel mode runs instead.
bool run_tray_icon(TrayHost& host) {
    QtArguments arguments;
    quiet_qt_platform_messages();  // a missing display or tray has a fallback of ours
    QApplication app(arguments.count(), arguments.values());
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velnor"));  // velnor.desktop
    QApplication::setQuitOnLastWindowClosed(false);
    QuitGate gate(host, &app);

    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
    // Before Qt's first look for a tray, which decides the kind it uses.
    TrayWatch trays;
    PanelRunner panel(host);
    QElapsedTimer waited;
    waited.start();
    const auto gave_up = [&] { return host.quit_requested() || waited.elapsed() >= TRAY_WAIT_MS; };
    if (!wait_for_tray(trays, gave_up)) {
        if (host.quit_requested()) return true;
        // None yet: the panel mode, as without a tray, until one comes up
        // (a desktop's own often comes after the programs it autostarts).
        if (!panel.run_gui_instead()) return false;
        const auto panel_ended = [&] { return host.quit_requested() || !panel.busy(); };
        if (!wait_for_tray(trays, panel_ended)) return true;
    }

    QSystemTrayIcon icon(QIcon(QPixmap::fromImage(tray_icon_image())));
    icon.setToolTip(QStringLiteral("Velnor"));
    QMenu menu;
    QAction* open = menu.addAction(QStringLiteral("Open Velnor"));
    QFont bold = open->font();
    bold.setBold(true);
    open->setFont(bold);
    menu.setDefaultAction(open);
    QAction* quit = menu.addAction(QStringLiteral("Quit"));
    icon.setContextMenu(&menu);

    QObject::connect(open, &QAction::triggered, [&panel] { panel.open(); });
    // Another start of the program opens the panel as "Open Velnor" does.
    host.set_open_handler(
        [open] { QMetaObject::invokeMethod(open, &QAction::trigger, Qt::QueuedConnection); });
    struct OpenHandlerGuard {
        TrayHost& host;
        ~OpenHandlerGuard() { host.set_open_handler({}); }
    } clear_open_handler{host};
    QObject::connect(
        &icon, &QSystemTrayIcon::activated, [open](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                open->trigger();
            }
        });
    // Stopping before the last report: a later start meanwhile waits for
    // this bridge to end, rather than hand over to it.
    QObject::connect(quit, &QAction::triggered, [&host] {
        host.request_quit();
        host.stop_bridge();
    });

    // A tray whose host ends for good leads to the panel mode, as a missing
    // one does; a host that comes back within the grace time gets the icon
    // back. An open panel is left to finish first.
    bool tray_lost = false;
    QElapsedTimer missing;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            missing.invalidate();
            return;
        }
        if (!missing.isValid()) missing.start();
        if (missing.elapsed() >= TRAY_WAIT_MS && !panel.busy()) {
            tray_lost = true;
            QCoreApplication::quit();
        }
    });
    watch.start(TRAY_POLL);

    icon.show();
    if (!host.quit_requested()) app.exec();
    icon.hide();
    return !tray_lost;
}

}  // namespace

}  // namespace velnor

// The module's entry, looked up by the program when --tray is given.
extern "C" __attribute__((visibility("default"))) bool velnor_run_tray(velnor::TrayHost& host) {
    return velnor::run_tray_icon(host);
}
