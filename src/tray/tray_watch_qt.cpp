#include "tray_watch_qt.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <string>

// Last: Xlib's macros (None, Bool, Status) would clash with Qt's names.
#include <X11/Xlib.h>

namespace velnor {
namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
// A watcher that hangs is no tray; asking it never blocks the event loop.
constexpr int ASK_TIMEOUT_MS = 5000;

Display* x_display() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

}  // namespace

TrayWatch::TrayWatch() : bus_(QDBusConnection::sessionBus()) {
    if (Display* display = x_display()) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
        tray_selection_ = XInternAtom(display, name.c_str(), False);
    }
    if (!bus_.isConnected()) return;
    // The watcher comes and goes with the desktop's panel, and a host
    // registers with it after it is there.
    auto* service =
        new QDBusServiceWatcher(WATCHER, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(service, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayWatch::ask_watcher);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        bus_.connect(WATCHER, WATCHER_PATH, WATCHER, QString::fromLatin1(signal), this,
                     SLOT(ask_watcher()));
    }
    ask_watcher();
}

void TrayWatch::ask_watcher() {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        WATCHER, WATCHER_PATH, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    ask << WATCHER << QStringLiteral("IsStatusNotifierHostRegistered");
    ask.setAutoStartService(false);  // one started for this question would have no host
    auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(ask, ASK_TIMEOUT_MS), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                const bool registered = !reply.isError() && reply.value().variant().toBool();
                const bool appeared = registered && !host_registered_;
                host_registered_ = registered;
                if (appeared) emit host_appeared();
            });
}

bool TrayWatch::xembed_tray() const {
    Display* display = x_display();
    return display && tray_selection_ && XGetSelectionOwner(display, tray_selection_) != None;
}

}  // namespace velnor
