// The host object of the panel window: what the panel page calls through
// the web channel, with one read thread per call.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "reader/reader.hpp"
#include "service/service.hpp"

class QWebEnginePage;

namespace velnor {

inline constexpr Seconds PANEL_READ_TIMEOUT{15.0};

// Lives on the GUI thread and is never destroyed, because read threads that
// outlive the window still post their results to it.
class API : public QObject {
    Q_OBJECT
  public:
    API(QUrl server, ReadPacing pacing);
    void set_page(QWebEnginePage* page);

    // Starts one read on a thread of its own; its result event goes to the
    // page if that still shows the server's origin.
    Q_INVOKABLE void scan_nfc();

  private:
    bool page_is_panel() const;
    void deliver(const QString& script);

    const QUrl server_;
    const ReadPacing pacing_;
    QPointer<QWebEnginePage> page_;
};

}  // namespace velnor
