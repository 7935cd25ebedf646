// The host object of the panel window: what the panel page calls through
// the web channel, served by a small fixed pool of read threads.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "reader/reader.hpp"
#include "service/service.hpp"

class QWebEnginePage;

namespace velnor {

inline constexpr Seconds PANEL_READ_TIMEOUT{15.0};
// Reads under way at once (each holds a PC/SC context), and calls that may
// wait for one of them; a call past those gets its failure event at once.
// Whatever a page does, the panel holds no more threads or contexts than this.
inline constexpr std::size_t PANEL_READ_SLOTS = 4;
inline constexpr std::size_t PANEL_WAITING_CALLS = 32;

// Lives on the GUI thread; its read threads are stopped and joined when it
// goes.
class API : public QObject {
    Q_OBJECT
  public:
    API(QUrl server, ReadPacing pacing);
    ~API() override;
    void set_page(QWebEnginePage* page);

    // Starts one read, or queues it until a read thread is free; its one
    // result event goes to the page if that still shows the server's origin,
    // at most PANEL_READ_TIMEOUT after the call.
    Q_INVOKABLE void scan_nfc();

  private:
    using Clock = std::chrono::steady_clock;

    bool page_is_panel() const;
    void deliver(const QString& script);
    void post_result(const std::optional<std::string>& uid);
    void serve_reads(std::stop_token stop);
    void fail_expired_calls();

    const QUrl server_;
    const ReadPacing pacing_;
    QPointer<QWebEnginePage> page_;
    QTimer expiry_;  // the first waiting call's deadline

    std::mutex mutex_;
    std::condition_variable_any call_waiting_;
    std::deque<Clock::time_point> waiting_;  // deadlines, earliest first
    std::vector<std::jthread> readers_;      // last: stopped and joined first
};

}  // namespace velnor
