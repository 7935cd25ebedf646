#include "panel_page.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "page_hook.hpp"

namespace velnor {
namespace {

// However long or however many lines the text, the dialog fits a screen;
// what lies beyond is cut off.
constexpr int DIALOG_TEXT_WIDTH = 640;
constexpr int DIALOG_TEXT_HEIGHT = 400;

// The engine asks through javaScriptConfirm, in these words, whether to
// leave a page whose beforeunload handler wants a word.
QString leave_page_question() {
    return QCoreApplication::translate(
        "QWebEnginePage",
        "Are you sure you want to leave this page? Changes that you made may not be saved.");
}

enum class DialogKind { Alert, Confirm, Prompt };

// A dialog of the window's own, titled with the origin that asks: the
// page's text is shown as plain text, never as markup. True when the user
// said OK; answer then holds what was typed into a prompt.
bool ask_user(QWidget* window, const QUrl& origin, DialogKind kind, const QString& message,
              const QString& default_text, QString* answer) {
    QPointer<QDialog> dialog = new QDialog(window);
    dialog->setWindowTitle(origin_text(origin));
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QLabel(page_dialog_text(message), dialog);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMaximumSize(DIALOG_TEXT_WIDTH, DIALOG_TEXT_HEIGHT);
    layout->addWidget(text);
    QLineEdit* field = nullptr;
    if (kind == DialogKind::Prompt) {
        field = new QLineEdit(page_dialog_text(default_text), dialog);
        layout->addWidget(field);
    }
    auto* buttons = new QDialogButtonBox(kind == DialogKind::Alert
                                             ? QDialogButtonBox::Ok
                                             : QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The window may go while the dialog waits (the program closes it).
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    if (accepted && field && answer) *answer = field->text();
    delete dialog;
    return accepted;
}

}  // namespace

QString page_dialog_text(const QString& text) {
    if (text.size() <= PAGE_DIALOG_TEXT_LIMIT) return text;
    return text.left(PAGE_DIALOG_TEXT_LIMIT) + QChar(0x2026);
}

PanelPage::PanelPage(QWebEngineProfile* profile, QUrl server, UserActivation& dialog_activation,
                     QWidget* window)
    : QWebEnginePage(profile),
      server_(std::move(server)),
      dialog_activation_(dialog_activation),
      window_(window) {}

// The engine would write every frame's console messages and uncaught
// exceptions to standard error, which is the bridge's log, as the page wrote
// them. They are dropped: the engine names no frame for them, only a script
// address any script can set for itself, so no line could say truthfully
// whose words it carries, and the log is the bridge's. A page's developer
// reads the console through DevTools (VELNOR_PANEL_DEVTOOLS).
void PanelPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                         const QString&) {}

// Only the service's own documents may ask the user anything, and only one
// question per click or key press in the window: a framed page of another
// origin cannot borrow the service's window to ask for a password, and a
// script looping on alert() cannot hold the window modal.
bool PanelPage::may_show_dialog(const QUrl& origin) {
    if (!same_origin(origin, server_) || !window_) return false;
    return dialog_activation_.take();
}

void PanelPage::javaScriptAlert(const QUrl& origin, const QString& message) {
    if (may_show_dialog(origin)) ask_user(window_, origin, DialogKind::Alert, message, {}, nullptr);
}

// A question nobody was asked is answered No; a page that may not ask
// whether it may be left is left, as a browser leaves a page that had no
// user activation.
bool PanelPage::javaScriptConfirm(const QUrl& origin, const QString& message) {
    if (!may_show_dialog(origin)) return message == leave_page_question();
    return ask_user(window_, origin, DialogKind::Confirm, message, {}, nullptr);
}

bool PanelPage::javaScriptPrompt(const QUrl& origin, const QString& message,
                                 const QString& default_text, QString* answer) {
    if (!may_show_dialog(origin)) return false;
    return ask_user(window_, origin, DialogKind::Prompt, message, default_text, answer);
}

}  // namespace velnor
