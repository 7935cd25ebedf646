// The page hook of the panel window: the scripts that give the panel page
// window.velnorNative and carry a read's result back, and the origin rule
// that keeps both to the service's own pages.
//
// The web channel lives in an isolated script world that page scripts cannot
// reach. A relay there forwards a private DOM event, which the main-world
// hook dispatches, to API.scan_nfc. Both the relay and the hook are set up
// only on documents of the service's origin, and the host checks the origin
// again, so another origin shown in the window, or framed by the panel, can
// neither see the hook nor start a read.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <string>

namespace velnor {

// Scheme, host and port equal (a missing port is the scheme's default).
bool same_origin(const QUrl& a, const QUrl& b);

// The origin as a browser writes location.origin: "https://host[:port]".
QString origin_text(const QUrl& url);

// The script that dispatches a read's result into the page: the UID text,
// or the failure event for none and for an empty UID.
std::string nfc_result_script(const std::optional<std::string>& uid);

// A fresh, unguessable event name for the relay between the two worlds.
QString new_relay_event_name();

// Main world, run after each completed load: (re)defines window.velnorNative
// when the document is of the server's origin.
QString page_hook_script(const QUrl& server, const QString& relay_event);

// Isolated world, run at document creation in the main frame after
// qwebchannel.js: forwards relay events to API.scan_nfc.
QString relay_script(const QUrl& server, const QString& relay_event);

}  // namespace velnor
