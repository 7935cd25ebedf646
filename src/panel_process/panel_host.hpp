// The host object of the panel window: what the panel page calls through
// the web channel, served by a small fixed pool of read threads.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <cstddef>
#include <optional>
#include <string>

#include "reader/read_pool.hpp"
#include "reader/reader.hpp"
#include "service/settings.hpp"

class QWebEnginePage;

namespace velnor {

inline constexpr Seconds PANEL_READ_TIMEOUT{15.0};
// Reads under way at once (each holds a PC/SC context), and calls that may
// wait for one of them; a call past those gets its failure event at once.
// Whatever a page does, the panel holds no more threads or contexts than this.
inline constexpr std::size_t PANEL_READ_SLOTS = 4;
inline constexpr std::size_t PANEL_WAITING_CALLS = 32;

// Lives on the GUI thread; its read pool's threads are stopped and joined
// when it goes.
class API : public QObject {
    Q_OBJECT
  public:
    API(QUrl server, ReadPacing pacing);
    void set_page(QWebEnginePage* page);

    // Starts one read, or queues it until a read thread is free; its one
    // result event goes to the page if that still shows the server's origin,
    // at most PANEL_READ_TIMEOUT after the call.
    Q_INVOKABLE void scan_nfc();

  private:
    bool page_is_panel() const;
    void deliver(const QString& script);
    void post_result(const std::optional<std::string>& uid);

    const QUrl server_;
    QPointer<QWebEnginePage> page_;
    ReadPool reads_;  // last: stopped and joined first
};

}  // namespace velnor
