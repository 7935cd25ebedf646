/*
 * Takes scan requests from the panel page to the read pool and brings the results back. The pool's
 * callback builds the result script and queues deliver to this object's thread. The origin is
 * checked before the read and again before delivery, as the page may change in between.
 */
#include "panel_host.hpp"

#include <QWebEnginePage>
#include <QWebEngineScript>

#include "page_hook.hpp"

namespace velnor {

API::API(QUrl server, ReadPacing pacing)
    : server_(std::move(server)),
      reads_(
          {.reads = PANEL_READ_SLOTS,
           .waiting = PANEL_WAITING_CALLS,
           .deadline = std::chrono::duration_cast<ReadPool::Clock::duration>(PANEL_READ_TIMEOUT)},
          [pacing](ReadPool::Clock::duration left, std::stop_token stop) {
              return read_uid_until(left, pacing, std::move(stop));
          },
          [this](const std::optional<std::string>& uid) { post_result(uid); }) {}

void API::set_page(QWebEnginePage* page) {
    page_ = page;
}

bool API::page_is_panel() const {
    // The QPointer turns null when the page is destroyed, so a late result is dropped.
    return page_ && same_origin(page_->url(), server_);
}

void API::scan_nfc() {
    if (!page_is_panel()) return;  // only the service's own pages may read
    reads_.call();
}

void API::post_result(const std::optional<std::string>& uid) {
    const QString script = QString::fromStdString(nfc_result_script(uid));
    // Queued because the web page may be used only on the GUI thread.
    QMetaObject::invokeMethod(
        this, [this, script] { deliver(script); }, Qt::QueuedConnection);
}

void API::deliver(const QString& script) {
    // A read that ends after a navigation elsewhere has no page to go to.
    if (page_is_panel()) page_->runJavaScript(script, QWebEngineScript::MainWorld);
}

}  // namespace velnor
