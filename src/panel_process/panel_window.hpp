// The panel window: a web view on the service's panel page, with the page
// hook, the window's trust rule and its own failure page.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <optional>

#include "service/settings.hpp"

class QWebChannel;
class QWebEngineCertificateError;
class QWebEngineLoadingInfo;
class QWebEngineNavigationRequest;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace velnor {

class API;

inline constexpr const char* PANEL_BACKGROUND = "#0a0a0a";

// The program's own page for a panel page that could not be had: why, and
// a link to try url again.
QString failure_page(const QString& url, const QString& why);

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    // channel_library: the text of qwebchannel.js.
    PanelWindow(const Settings& settings, API* api, const QString& channel_library);
    ~PanelWindow() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    using Clock = std::chrono::steady_clock;

    bool take_user_gesture();
    void open_in_browser(const QUrl& url);
    void inject_hook();
    void on_loading_changed(const QWebEngineLoadingInfo& info);
    void on_certificate_error(const QWebEngineCertificateError& error);
    void on_navigation(QWebEngineNavigationRequest& request);
    void on_new_window(QWebEngineNewWindowRequest& request);
    void show_failure(const QString& url, const QString& why);

    const Settings settings_;
    const QUrl server_;
    const QString relay_event_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool showing_failure_ = false;
    // The user's last click or key press in this window, until one browser
    // opening has used it.
    std::optional<Clock::time_point> user_gesture_;
};

}  // namespace velnor
