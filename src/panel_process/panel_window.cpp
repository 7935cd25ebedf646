#include "panel_window.hpp"

#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QPalette>
#include <QSslCertificate>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "page_hook.hpp"
#include "panel/panel.hpp"
#include "panel_host.hpp"
#include "panel_page.hpp"
#include "service/settings.hpp"
#include "trust.hpp"

// Resources of a static library are registered by hand, outside any
// namespace.
static void register_panel_pages() {
    Q_INIT_RESOURCE(panel_pages);
}

namespace velnor {
namespace {

constexpr int CHROMIUM_ERR_ABORTED = -3;

bool is_web_address(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

// Where the main frame may go: the service's origin. Loads this program
// starts itself (the panel page, its failure page) are typed; going back
// and reloading reach only pages the frame was let onto.
bool main_frame_may_show(const QWebEngineNavigationRequest& request, const QUrl& server) {
    switch (request.navigationType()) {
        case QWebEngineNavigationRequest::TypedNavigation:
        case QWebEngineNavigationRequest::BackForwardNavigation:
        case QWebEngineNavigationRequest::ReloadNavigation:
            return true;
        default:
            return same_origin(request.url(), server);
    }
}

}  // namespace

// Its text is a resource: %1 is why, %2 and %3 the address.
QString failure_page(const QString& url, const QString& why) {
    static const bool registered = (register_panel_pages(), true);
    (void)registered;
    QFile file(QStringLiteral(":/velnor/failure_page.html"));
    QString page =
        file.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(file.readAll())
            : QStringLiteral(
                  "<!DOCTYPE html><p>%1</p><p>%2</p><p><a href=\"%3\">Try again</a></p>");
    return page.arg(why.toHtmlEscaped(), url.toHtmlEscaped(), url.toHtmlEscaped());
}

PanelWindow::PanelWindow(const Settings& settings, API* api, const QString& channel_library)
    : settings_(settings),
      server_(QString::fromStdString(settings.server)),
      relay_event_(new_relay_event_name()) {
    const QColor background(QString::fromLatin1(PANEL_BACKGROUND));
    setWindowTitle(QStringLiteral("Velnor"));
    resize(1100, 750);
    setMinimumSize(800, 500);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    setPalette(palette);
    setAutoFillBackground(true);

    // Off the record: nothing of the panel (cookies, cache, learned HSTS
    // state) is kept on disk between runs.
    profile_ = new QWebEngineProfile();
    page_ = new PanelPage(profile_, server_, dialog_activation_, this);
    page_->setBackgroundColor(background);
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // No page in the window hands custom-scheme URLs to desktop handlers.
    page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // A file dropped on the window is not shown in it, and local pages (the
    // failure page) reach neither files nor the network.
    page_->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

    // The channel and its relay live in a world of their own, in the main
    // frame only: neither page scripts nor framed pages can reach them.
    QWebEngineScript relay;
    relay.setName(QStringLiteral("velnor-relay"));
    relay.setWorldId(QWebEngineScript::ApplicationWorld);
    relay.setInjectionPoint(QWebEngineScript::DocumentCreation);
    relay.setRunsOnSubFrames(false);
    relay.setSourceCode(channel_library + QLatin1Char('\n') + relay_script(server_, relay_event_));
    page_->scripts().insert(relay);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("API"), api);
    page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
    api->set_page(page_);

    connect(page_, &QWebEnginePage::loadingChanged, this, &PanelWindow::on_loading_changed);
    connect(page_, &QWebEnginePage::certificateError, this, &PanelWindow::on_certificate_error);
    connect(page_, &QWebEnginePage::navigationRequested, this, &PanelWindow::on_navigation);
    connect(page_, &QWebEnginePage::newWindowRequested, this, &PanelWindow::on_new_window);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                if (status == QWebEnginePage::NormalTerminationStatus) return;
                show_failure(
                    QString::fromStdString(panel_url(settings_.server)),
                    QStringLiteral("The page's process ended unexpectedly (code %1).").arg(code));
            });

    view_ = new QWebEngineView(this);
    view_->setPalette(palette);
    view_->setPage(page_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // A page cannot make input events of the application's own: these are
    // the user's, wherever in the window the engine's widgets take them.
    qApp->installEventFilter(this);

    page_->load(QUrl(QString::fromStdString(panel_url(settings_.server))));
}

PanelWindow::~PanelWindow() {
    // The page goes before its profile, and both before the application.
    delete view_;
    delete page_;
    delete profile_;
}

void PanelWindow::inject_hook() {
    if (!same_origin(page_->url(), server_)) return;
    page_->runJavaScript(page_hook_script(server_, relay_event_), QWebEngineScript::MainWorld);
}

void PanelWindow::on_loading_changed(const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            if (info.url().scheme() != QLatin1String("data")) showing_failure_ = false;
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            inject_hook();
            return;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // The engine counts an answer with an error status (a sign-in
            // page sent with 401, the service's own error page) as a failed
            // load, yet the page shown is the service's: it gets the hook.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                inject_hook();
                return;
            }
            // A load replaced by another one is not a failure.
            if (info.errorCode() == CHROMIUM_ERR_ABORTED) return;
            show_failure(info.url().toString(), info.errorString());
            return;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            return;
    }
}

bool PanelWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::TouchEnd: {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && (widget == this || isAncestorOf(widget))) {
                browser_activation_.note();
                dialog_activation_.note();
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// One opening per click or key press of the user's, as a popup blocker has
// it: a page's scripts alone open nothing, so no page can open browser
// windows in a loop. What is not opened is dropped quietly.
void PanelWindow::open_in_browser(const QUrl& url) {
    if (is_web_address(url) && browser_activation_.take()) QDesktopServices::openUrl(url);
}

// The window stays on the service: a page of any other origin, wherever the
// navigation came from (a link, a script, a framed page, a redirect), is
// not shown here; the user's own click on it opens it in the default
// browser instead, which shows its address.
void PanelWindow::on_navigation(QWebEngineNavigationRequest& request) {
    if (!request.isMainFrame() || main_frame_may_show(request, server_)) return;
    // The program's own failure page, put in by show_failure().
    if (showing_failure_ && request.url().scheme() == QLatin1String("data")) return;
    request.reject();
    open_in_browser(request.url());
}

// No window of the engine's own: the service's pages open in this one, any
// other in the browser, and only on a user's click.
void PanelWindow::on_new_window(QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    if (!request.isUserInitiated()) return;
    if (same_origin(url, server_)) {
        page_->load(url);
    } else {
        open_in_browser(url);
    }
}

void PanelWindow::show_failure(const QString& url, const QString& why) {
    // Once per failed load: our own page failing must not start a loop.
    if (showing_failure_) return;
    showing_failure_ = true;
    // No base URL: the page gets an opaque origin, so no hook is put there.
    page_->setHtml(failure_page(url, why));
}

void PanelWindow::on_certificate_error(const QWebEngineCertificateError& error) {
    auto decision = error;  // copies share the decision
    if (!decision.isOverridable()) {
        decision.rejectCertificate();
        return;
    }
    std::vector<std::string> chain;
    for (const QSslCertificate& certificate : decision.certificateChain()) {
        chain.push_back(certificate.toDer().toStdString());
    }
    if (may_override_certificate_error(decision.url(), server_, chain, settings_.ca_pem)) {
        decision.acceptCertificate();
    } else {
        decision.rejectCertificate();
    }
}

}  // namespace velnor
