#include "tray_watch_qt.hpp"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string>

// Last: Xlib's macros (None, Bool, Status) would clash with Qt's names.
#include <X11/Xlib.h>

namespace velnor {
namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
// A watcher that hangs is no tray; asking it never blocks the event loop.
constexpr int ASK_TIMEOUT_MS = 5000;
// A tray that hands its selection on while we look is looked at again, a
// few times at most.
constexpr int OWNER_LOOKS = 3;

struct FreeReply {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <typename Reply>
using XReply = std::unique_ptr<Reply, FreeReply>;

// An X error comes back here rather than as an event Qt would log.
template <typename Reply, typename Cookie>
XReply<Reply> x_reply(Reply* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                      xcb_connection_t* x, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    XReply<Reply> reply(get(x, cookie, &error));
    std::free(error);
    return reply;
}

std::uint32_t intern(xcb_connection_t* x, const std::string& name) {
    const auto reply =
        x_reply(xcb_intern_atom_reply, x,
                xcb_intern_atom(x, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    return reply ? reply->atom : 0;
}

// Adds to the events this connection hears from the window (Qt's own
// choice among them stays); false when the window is gone.
bool hear_structure_of(xcb_connection_t* x, xcb_window_t window) {
    const auto attributes =
        x_reply(xcb_get_window_attributes_reply, x, xcb_get_window_attributes(x, window));
    if (!attributes) return false;
    const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t* error = xcb_request_check(
        x, xcb_change_window_attributes_checked(x, window, XCB_CW_EVENT_MASK, &mask));
    const bool heard = error == nullptr;
    std::free(error);
    return heard;
}

}  // namespace

TrayWatch::TrayWatch() : bus_(QDBusConnection::sessionBus()) {
    watch_xembed();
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
                // A watcher that went away answers with an error: no host.
                const bool registered = !reply.isError() && reply.value().variant().toBool();
                if (registered == host_registered_ && answered_) return;
                host_registered_ = registered;
                answered_ = true;
                emit changed();
            });
}

// The freedesktop system tray: its manager owns the selection
// _NET_SYSTEM_TRAY_S<screen>, announces itself with a MANAGER message to
// the root window, and ends with its window.
void TrayWatch::watch_xembed() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !x11->display()) return;
    xcb_connection_t* x = x11->connection();
    const int screen_number = DefaultScreen(x11->display());
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return;
    root_ = screens.data->root;
    tray_selection_ = intern(x, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    manager_ = intern(x, "MANAGER");
    // Listening before looking: a tray that comes between is announced.
    if (!tray_selection_ || !manager_ || !hear_structure_of(x, root_)) return;
    x_ = x;
    QCoreApplication::instance()->installNativeEventFilter(this);
    learn_xembed_owner();
}

void TrayWatch::learn_xembed_owner() {
    const bool had_tray = xembed_tray();
    xembed_owner_ = 0;
    for (int look = 0; look < OWNER_LOOKS; ++look) {
        const auto reply = x_reply(xcb_get_selection_owner_reply, x_,
                                   xcb_get_selection_owner(x_, tray_selection_));
        if (!reply || reply->owner == XCB_NONE) break;
        // A window that ended before we listened has left the selection.
        if (hear_structure_of(x_, reply->owner)) {
            xembed_owner_ = reply->owner;
            break;
        }
    }
    if (xembed_tray() != had_tray) emit changed();
}

bool TrayWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!x_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {  // the high bit marks a sent event
        case XCB_CLIENT_MESSAGE: {
            const auto* sent = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (sent->window == root_ && sent->type == manager_ && sent->format == 32 &&
                sent->data.data32[1] == tray_selection_) {
                learn_xembed_owner();
            }
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto* ended = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
            if (xembed_owner_ && ended->window == xembed_owner_) learn_xembed_owner();
            break;
        }
    }
    return false;  // Qt's own tray follows the same events
}

}  // namespace velnor
