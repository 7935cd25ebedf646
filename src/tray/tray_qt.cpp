#include <QAction>
#include <QApplication>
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
constexpr int TRAY_WAIT_MS = std::chrono::milliseconds(5s).count();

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
            // exit rather than quit: it ends the waits' loops too, and those after.
            QMetaObject::invokeMethod(
                app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
    }
    ~QuitGate() { host_.set_quit_handler({}); }
    QuitGate(const QuitGate&) = delete;
    QuitGate& operator=(const QuitGate&) = delete;

  private:
    TrayHost& host_;
};

// A panel's end, told on the application's thread.
class PanelEnd : public QObject {
    Q_OBJECT

  public:
    // From the panel's thread.
    void post() { QMetaObject::invokeMethod(this, &PanelEnd::ended, Qt::QueuedConnection); }

  signals:
    void ended();
};

// Runs the event loop until a tray of either kind is there (true), a panel
// ends, a quit request, or timeout_ms when given (false each). With an
// XEmbed tray there, the StatusNotifier watcher's first answer is awaited
// too, within the time: Qt prefers a StatusNotifier host, and the icon's
// watch must follow the kind Qt takes.
bool wait_for_tray(const TrayWatch& trays, const PanelEnd& panel, int timeout_ms = -1) {
    const auto found = [&] { return trays.available() && trays.settled(); };
    if (found()) return true;
    QEventLoop loop;
    QObject::connect(&trays, &TrayWatch::changed, &loop, [&] {
        if (found()) loop.quit();
    });
    QObject::connect(&panel, &PanelEnd::ended, &loop, &QEventLoop::quit);
    if (timeout_ms >= 0) QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return trays.available();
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
    PanelEnd panel_end;  // before the panel, whose thread posts to it
    PanelRunner panel(host, [&panel_end] { panel_end.post(); });
    if (!wait_for_tray(trays, panel_end, TRAY_WAIT_MS)) {
        if (host.quit_requested()) return true;
        // None yet: the panel mode, as without a tray, until one comes up
        // (a desktop's own often comes after the programs it autostarts).
        if (!panel.run_gui_instead()) return false;
        if (!wait_for_tray(trays, panel_end) || host.quit_requested()) return true;
    }

    // Qt takes its kind of tray as the icon is made: its D-Bus tray when a
    // StatusNotifier host is there.
    const bool on_status_notifier = trays.status_notifier_host();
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
    // back, as Qt docks it again by itself. Qt keeps the kind it took. An
    // open panel is left to finish first.
    const auto tray_in_use = [&] {
        return on_status_notifier ? trays.status_notifier_host() : trays.xembed_tray();
    };
    bool tray_lost = false;
    bool missing_long = false;  // for the whole grace time, and still
    QTimer grace;
    grace.setSingleShot(true);
    grace.setInterval(TRAY_WAIT_MS);
    const auto end_if_lost = [&] {
        if (!missing_long || panel.busy()) return;
        tray_lost = true;
        QCoreApplication::quit();
    };
    const auto follow_tray = [&] {
        if (tray_in_use()) {
            grace.stop();
            missing_long = false;
        } else if (!grace.isActive() && !missing_long) {
            grace.start();
        }
    };
    QObject::connect(&trays, &TrayWatch::changed, &grace, follow_tray);
    QObject::connect(&grace, &QTimer::timeout, &grace, [&] {
        missing_long = true;
        end_if_lost();
    });
    QObject::connect(&panel_end, &PanelEnd::ended, &grace, end_if_lost);
    follow_tray();  // it may have gone already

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

#include "tray_qt.moc"
