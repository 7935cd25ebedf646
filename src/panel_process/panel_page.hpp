// The panel window's page: what the documents it shows may say to the user
// and to the program's output. Every frame can call alert() or
// console.error(), the service's page and framed pages of other origins
// alike, so neither reaches the user or the log unchecked.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "user_activation.hpp"

class QWebEngineProfile;

namespace velnor {

// How much of a page's text a dialog shows, in characters.
inline constexpr qsizetype PAGE_DIALOG_TEXT_LIMIT = 1000;

// The text a page gave, cut to PAGE_DIALOG_TEXT_LIMIT characters (an
// ellipsis says so).
QString page_dialog_text(const QString& text);

class PanelPage : public QWebEnginePage {
    Q_OBJECT
  public:
    // Dialogs go over window, each taking one of the user's actions from
    // dialog_activation.
    PanelPage(QWebEngineProfile* profile, QUrl server, UserActivation& dialog_activation,
              QWidget* window);

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_text,
                          QString* answer) override;

  private:
    bool may_show_dialog(const QUrl& origin);

    const QUrl server_;
    UserActivation& dialog_activation_;
    QPointer<QWidget> window_;
};

}  // namespace velnor
