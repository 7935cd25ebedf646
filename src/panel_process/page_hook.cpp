/*
 * Builds the JavaScript that links the panel page to the host object, and compares and spells the
 * origins it is bound to. In the page, scanNFC dispatches the relay event, the relay script turns
 * that into API.scan_nfc, and nfc_result_script brings the answer back as a DOM event. Hook and
 * relay must be built with the same event name, or calls go unheard.
 */
#include "page_hook.hpp"

#include <QRandomGenerator>

namespace velnor {
namespace {

int default_port(const QString& scheme) {
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("http")) return 80;
    // QUrl::port() also gives -1 for a missing port, so for other schemes only an explicit port
    // counts.
    return -1;
}

// A JavaScript string literal; the values put in here are an origin and a
// hex event name, quoted all the same.
QString js_string(const QString& text) {
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + QLatin1Char('\'');
}

}  // namespace

bool same_origin(const QUrl& a, const QUrl& b) {
    // Checking a's host is enough, as b's must equal it below; a data: page has none and so never
    // matches.
    if (!a.isValid() || !b.isValid() || a.host().isEmpty()) return false;
    const QString scheme = a.scheme().toLower();
    return scheme == b.scheme().toLower() && a.host() == b.host() &&
           a.port(default_port(scheme)) == b.port(default_port(scheme));
}

QString origin_text(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    QString host = url.host(QUrl::FullyEncoded);
    // QUrl::host() leaves out the brackets of an IPv6 address, which keep its colons apart from
    // the port.
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    QString text = scheme + QStringLiteral("://") + host;
    const int port = url.port();
    // An explicit 443 on https is dropped as browsers do, because the scripts compare this text
    // exactly with location.origin.
    if (port != -1 && port != default_port(scheme))
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

std::string nfc_result_script(const std::optional<std::string>& uid) {
    if (uid && !uid->empty()) {
        return "window.dispatchEvent(new CustomEvent('velnor-native-nfc', {detail: {uid: '" + *uid +
               "'}}));";
    }
    return "window.dispatchEvent(new CustomEvent('velnor-native-nfc', {detail: {error: "
           "'failed'}}));";
}

QString new_relay_event_name() {
    auto& random = *QRandomGenerator::system();
    QString name = QStringLiteral("velnor-relay-");
    // Four 32-bit draws, each padded to eight hex digits (1f becomes 0000001f), give 32 digits.
    for (int i = 0; i < 4; ++i)
        name += QString::number(random.generate(), 16).rightJustified(8, '0');
    return name;
}

QString page_hook_script(const QUrl& server, const QString& relay_event) {
    // The origin is checked in the document itself: a navigation may have
    // replaced the page since the load was reported.
    return QStringLiteral(R"js((function () {
  if (window.location.origin !== %1) return;
  var relay = %2;
  window.velnorNative = {
    available: true,
    scanNFC: function () { window.dispatchEvent(new Event(relay)); }
  };
})();
)js")
        .arg(js_string(origin_text(server)), js_string(relay_event));
}

// Three calls before the channel opens leave waiting at 3; the channel's callback then sets api
// and sends all three, and later events go straight through.
QString relay_script(const QUrl& server, const QString& relay_event) {
    // Calls made before the channel is ready are kept and sent once it is.
    return QStringLiteral(R"js((function () {
  'use strict';
  if (window.location.origin !== %1) return;
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  var api = null;
  var waiting = 0;
  window.addEventListener(%2, function () {
    if (api) api.scan_nfc(); else waiting += 1;
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    api = channel.objects.API;
    for (; waiting > 0; waiting -= 1) api.scan_nfc();
  });
})();
)js")
        .arg(js_string(origin_text(server)), js_string(relay_event));
}

}  // namespace velnor
