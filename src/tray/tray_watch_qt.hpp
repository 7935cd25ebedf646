// Whether a notification area of either kind is there: a StatusNotifier
// host on the session bus, or an XEmbed tray on the X display. Asked here
// rather than of Qt: Qt decides once per process, at its first tray check,
// whether it uses a D-Bus tray, so that check must come only once a tray
// is known to be there, or a host that comes up later is never used.
// Both are followed by their own notifications, never by asking again: an
// idle tray costs no wake-up.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>

struct xcb_connection_t;

namespace velnor {

class TrayWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

  public:
    TrayWatch();  // on the application's thread, after the application

    bool status_notifier_host() const { return host_registered_; }
    bool xembed_tray() const { return xembed_owner_ != 0; }
    bool available() const { return status_notifier_host() || xembed_tray(); }
    // Both kinds looked at once: the StatusNotifier watcher has answered,
    // or there is no session bus to ask.
    bool settled() const { return answered_ || !bus_.isConnected(); }

    // The X events Qt reads: a new tray's announcement, the old one's end.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  signals:
    // A tray of either kind came or went.
    void changed();

  private slots:
    void ask_watcher();

  private:
    void watch_xembed();
    // Follows the selection's owner: its window's end is the tray's end.
    void learn_xembed_owner();

    QDBusConnection bus_;
    bool host_registered_ = false;
    bool answered_ = false;
    xcb_connection_t* x_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t tray_selection_ = 0;  // the atom _NET_SYSTEM_TRAY_S<screen>
    std::uint32_t manager_ = 0;         // the atom MANAGER, a new tray's announcement
    std::uint32_t xembed_owner_ = 0;    // the tray's window, if any
};

}  // namespace velnor
