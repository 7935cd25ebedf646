// A file dropped on the panel window: the window and its real web view in
// this process, on the test display, against the development service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMimeData>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "devservice/devservice.hpp"
#include "panel_host.hpp"
#include "panel_window.hpp"
#include "service/settings.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

QApplication& application() {
    static int argc = 1;
    static char name[] = "panel_drop_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
        // The engine's NSS database goes to a home of the test's own.
        static TempDir home;
        ::setenv("HOME", home.path().c_str(), 1);
        if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-logging --log-level=3", 0);
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
        return new QApplication(argc, argv);  // never destroyed, as the engine wants
    }();
    return *app;
}

// Runs the event loop until done() holds or the time is up.
bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

QString web_channel_library() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(PanelDrop, DroppedFileOrLinkIsNotShownInTheWindow) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under with-display.sh)";
    QApplication& app = application();
    (void)app;

    TempDir dir;
    const auto dropped = dir.path() / "dropped.html";
    write_file(dropped, "<!DOCTYPE html><title>dropped</title><p>a local file");
    dev::DevService service({.state_dir = dir.path() / "service", .port = 0});
    // The page notes that the drag reached it, and does not take the drop.
    const std::string page = R"html(<!DOCTYPE html>
<html><body style="margin:0;height:100vh"><script>
var drags = 0;
document.addEventListener('dragenter', function () { drags += 1; document.title = 'drag ' + drags; });
</script></body></html>)html";
    service.script("/management", std::vector<dev::DevService::ScriptedAnswer>(
                                      5, {.body = page, .content_type = "text/html"}));

    Settings settings;
    settings.server = service.origin();
    settings.ca_pem = read_file(service.ca_file());
    API api(QString::fromStdString(settings.server), ReadPacing{});
    PanelWindow window(settings, &api, web_channel_library());
    window.show();
    auto* view = window.findChild<QWebEngineView*>();
    ASSERT_NE(view, nullptr);
    QWebEnginePage* web_page = view->page();
    const QUrl panel(QString::fromStdString(settings.server + "/management"));
    // Loaded once the service answered and the page's script ran.
    ASSERT_TRUE(spin_until(
        [&] {
            bool loaded = false;
            for (const auto& request : service.requests()) loaded |= request.path == "/management";
            return loaded && !web_page->isLoading();
        },
        30000));

    // The view takes drags itself, as a drop from another program reaches it.
    const QPoint at = view->rect().center();
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    int drags = 0;
    const auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &enter);
        const QString seen = QStringLiteral("drag %1").arg(++drags);
        if (!spin_until([&] { return web_page->title() == seen; }, 10000)) return false;
        QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        spin_until([] { return false; }, 500);  // the engine settles on what a drop would do
        QDragMoveEvent again(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &again);
        QDropEvent dropped_here(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &dropped_here);
        return true;
    };

    // A file, then a link (of the service's own origin even): the window
    // shows neither. Time is given for the load that would start.
    ASSERT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(dropped.string()))}))
        << "the drag reached the page";
    EXPECT_FALSE(spin_until([&] { return web_page->url() != panel; }, 4000))
        << "the window went to " << web_page->url().toString().toStdString();
    ASSERT_TRUE(drop({QUrl(QString::fromStdString(service.origin() + "/dropped"))}));
    EXPECT_FALSE(spin_until([&] { return web_page->url() != panel; }, 4000))
        << "the window went to " << web_page->url().toString().toStdString();
    for (const auto& request : service.requests()) EXPECT_NE(request.path, "/dropped");
}

}  // namespace
}  // namespace velnor
