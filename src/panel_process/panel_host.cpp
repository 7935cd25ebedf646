#include "panel_host.hpp"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <system_error>

#include "page_hook.hpp"

namespace velnor {

API::API(QUrl server, ReadPacing pacing) : server_(std::move(server)), pacing_(pacing) {
    expiry_.setSingleShot(true);
    expiry_.setTimerType(Qt::PreciseTimer);  // a coarse one may be 5 % late
    connect(&expiry_, &QTimer::timeout, this, &API::fail_expired_calls);
    for (std::size_t i = 0; i < PANEL_READ_SLOTS; ++i) {
        try {
            readers_.emplace_back([this](std::stop_token stop) { serve_reads(stop); });
        } catch (const std::system_error&) {
            break;  // fewer readers; calls no reader takes fail at their deadline
        }
    }
}

API::~API() {
    // A read under way ends at its next attempt; calls still waiting have
    // no page to answer.
    for (auto& reader : readers_) reader.request_stop();
    readers_.clear();
}

void API::set_page(QWebEnginePage* page) {
    page_ = page;
}

bool API::page_is_panel() const {
    return page_ && same_origin(page_->url(), server_);
}

void API::scan_nfc() {
    if (!page_is_panel()) return;  // only the service's own pages may read
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() < PANEL_WAITING_CALLS) {
            waiting_.push_back(Clock::now() +
                               std::chrono::duration_cast<Clock::duration>(PANEL_READ_TIMEOUT));
            call_waiting_.notify_one();
            if (!expiry_.isActive()) {
                expiry_.start(std::chrono::ceil<std::chrono::milliseconds>(PANEL_READ_TIMEOUT));
            }
            return;
        }
    }
    // Too many calls already wait: this one fails now.
    post_result(std::nullopt);
}

void API::serve_reads(std::stop_token stop) {
    for (;;) {
        Clock::time_point deadline;
        {
            std::unique_lock lock(mutex_);
            if (!call_waiting_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
            deadline = waiting_.front();
            waiting_.pop_front();
        }
        std::optional<std::string> uid;
        const auto left = deadline - Clock::now();
        if (left > Clock::duration::zero()) uid = read_uid_until(left, pacing_, stop);
        if (stop.stop_requested()) return;
        post_result(uid);
    }
}

// Calls that waited their whole deadline for a free reader get their
// failure event then, not once a reader comes free.
void API::fail_expired_calls() {
    std::size_t expired = 0;
    std::optional<Clock::duration> next;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.front() <= now) {
            waiting_.pop_front();
            ++expired;
        }
        if (!waiting_.empty()) next = waiting_.front() - now;
    }
    for (std::size_t i = 0; i < expired; ++i) post_result(std::nullopt);
    if (next) expiry_.start(std::chrono::ceil<std::chrono::milliseconds>(*next));
}

void API::post_result(const std::optional<std::string>& uid) {
    const QString script = QString::fromStdString(nfc_result_script(uid));
    QMetaObject::invokeMethod(
        this, [this, script] { deliver(script); }, Qt::QueuedConnection);
}

void API::deliver(const QString& script) {
    // A read that ends after a navigation elsewhere has no page to go to.
    if (page_is_panel()) page_->runJavaScript(script, QWebEngineScript::MainWorld);
}

}  // namespace velnor
