#include "panel_host.hpp"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <system_error>
#include <thread>

#include "page_hook.hpp"

namespace velnor {

API::API(QUrl server, ReadPacing pacing) : server_(std::move(server)), pacing_(pacing) {}

void API::set_page(QWebEnginePage* page) {
    page_ = page;
}

bool API::page_is_panel() const {
    return page_ && same_origin(page_->url(), server_);
}

void API::scan_nfc() {
    if (!page_is_panel()) return;  // only the service's own pages may read
    try {
        std::thread([this, pacing = pacing_] {
            const auto uid = read_uid_until(PANEL_READ_TIMEOUT, pacing);
            const QString script = QString::fromStdString(nfc_result_script(uid));
            QMetaObject::invokeMethod(
                this, [this, script] { deliver(script); }, Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the read: the page still gets its one event.
        const QString script = QString::fromStdString(nfc_result_script(std::nullopt));
        QMetaObject::invokeMethod(
            this, [this, script] { deliver(script); }, Qt::QueuedConnection);
    }
}

void API::deliver(const QString& script) {
    // A read that ends after a navigation elsewhere, or after the window
    // closed, has no page to go to.
    if (page_is_panel()) page_->runJavaScript(script, QWebEngineScript::MainWorld);
}

}  // namespace velnor
