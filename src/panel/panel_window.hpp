// The panel window of the companion process: a web view on the service's
// panel page, the host object API and the page hook.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>

#include "reader/reader.hpp"
#include "service/service.hpp"

class QWebChannel;
class QWebEngineCertificateError;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace velnor {

inline constexpr Seconds PANEL_READ_TIMEOUT{15.0};
inline constexpr const char* PANEL_BACKGROUND = "#0a0a0a";

// The host object the panel page calls through the web channel. It lives on
// the GUI thread and is never destroyed, because read threads that outlive
// the window still post their results to it.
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

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    // channel_library: the text of qwebchannel.js.
    PanelWindow(const Settings& settings, API* api, const QString& channel_library);
    ~PanelWindow() override;

  private:
    void inject_hook();
    void on_loading_changed(const QWebEngineLoadingInfo& info);
    void on_certificate_error(const QWebEngineCertificateError& error);
    void show_failure(const QString& url, const QString& why);

    const Settings settings_;
    const QUrl server_;
    const QString relay_event_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool showing_failure_ = false;
};

// Runs the companion: the window until it closes (0), or a report of why it
// cannot come up (COMPANION_FAILED_STATUS). argv0 names the program to Qt.
int run_panel_process(const char* argv0, const Settings& settings,
                      const std::function<void(const std::string&)>& report_failure);

}  // namespace velnor
