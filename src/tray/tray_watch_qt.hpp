// Whether a notification area of either kind is there: a StatusNotifier
// host on the session bus, or an XEmbed tray on the X display. Asked here
// rather than of Qt: Qt decides once per process, at its first tray check,
// whether it uses a D-Bus tray, so that check must come only once a tray
// is known to be there, or a host that comes up later is never used.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace velnor {

class TrayWatch : public QObject {
    Q_OBJECT

  public:
    TrayWatch();

    bool available() const { return host_registered_ || xembed_tray(); }

  signals:
    // A StatusNotifier host is now registered (the XEmbed tray is polled).
    void host_appeared();

  private slots:
    void ask_watcher();

  private:
    bool xembed_tray() const;

    QDBusConnection bus_;
    bool host_registered_ = false;
    unsigned long tray_selection_ = 0;  // the X atom _NET_SYSTEM_TRAY_S<screen>, if any
};

}  // namespace velnor
