// The panel window: a web view on the service's panel page, with the page
// hook, the window's trust rule and its own failure page.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include "service/settings.hpp"
#include "user_activation.hpp"

class QWebChannel;
class QWebEngineCertificateError;
class QWebEngineLoadingInfo;
class QWebEngineNavigationRequest;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEngineView;

namespace velnor {

class API;
class PanelPage;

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
    PanelPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool showing_failure_ = false;
    // The user's last click or key press in this window: one for a browser
    // opening, one for a page's dialog.
    UserActivation browser_activation_;
    UserActivation dialog_activation_;
};

}  // namespace velnor
