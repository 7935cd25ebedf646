#include "panel/panel_window.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "panel/companion.hpp"
#include "panel/page_hook.hpp"
#include "panel/panel.hpp"
#include "panel/qt_messages.hpp"
#include "panel/trust.hpp"

namespace velnor {
namespace {

constexpr int CHROMIUM_ERR_ABORTED = -3;

QString load_web_channel_library() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString failure_page(const QString& url, const QString& why) {
    return QStringLiteral(R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Velnor</title>
<style>
  :root { color-scheme: dark; }
  html, body { margin: 0; min-height: 100%; background: #0a0a0a; color: #e6e6e6;
               font: 15px/1.5 system-ui, sans-serif; }
  main { padding: 48px; max-width: 720px; }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 12px; }
  p { margin: 0 0 8px; overflow-wrap: anywhere; }
  .muted { color: #8a8a8a; }
  a { color: #4f8ef7; }
</style></head>
<body><main>
<h1>The Velnor panel could not be loaded</h1>
<p>%1</p>
<p class="muted">%2</p>
<p><a href="%3">Try again</a></p>
</main></body></html>
)html")
        .arg(why.toHtmlEscaped(), url.toHtmlEscaped(), url.toHtmlEscaped());
}

// SIGTERM (the main program, or its death) and SIGINT end the event loop
// like closing the window, so the web engine shuts down in order.
int quit_sockets[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(quit_sockets[1], &byte, 1);
}

void quit_on_signals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_sockets) != 0) return;
    auto* notifier = new QSocketNotifier(quit_sockets[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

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
    page_ = new QWebEnginePage(profile_);
    page_->setBackgroundColor(background);
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // No page in the window hands custom-scheme URLs to desktop handlers.
    page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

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

int run_panel_process(const char* argv0, const Settings& settings,
                      const std::function<void(const std::string&)>& report_failure) {
    // The web engine needs a context shared between its widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's set-up report would land on the user's console each time
    // the panel opens.
    if (!std::getenv("QT_LOGGING_RULES")) {
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    }
    static int qt_argc = 1;
    static char* qt_argv[] = {const_cast<char*>(argv0), nullptr};
    quiet_qt_platform_messages();  // a missing display is reported in our own words
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("Velnor"));

    // "offscreen" is where Qt lands without a display: no window can show.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        report_failure("no display");
        return COMPANION_FAILED_STATUS;
    }
    const QString channel_library = load_web_channel_library();
    if (channel_library.isEmpty()) {
        report_failure("the web channel library is missing");
        return COMPANION_FAILED_STATUS;
    }
    quit_on_signals(app);

    // Never destroyed: read threads may post results to it until the end.
    auto* api = new API(QString::fromStdString(settings.server),
                        ReadPacing{settings.no_reader_pause, settings.read_retry_pause});
    {
        PanelWindow window(settings, api, channel_library);
        window.show();
        app.exec();
    }
    return 0;
}

}  // namespace velnor
