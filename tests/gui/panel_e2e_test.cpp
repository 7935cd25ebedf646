// The panel window as a user's page meets it: the built program on a real X
// display, a real web view, the development service over HTTPS with the CA
// the program was built with, and a real pcscd with a virtual tag.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "gui_fixture.hpp"
#include "rig/pcsc_rig.hpp"
#include "x11_probe.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PcscRig;

const char* const PANEL_PROGRAM = "velnor-panel-e2e";

// The program's output is its log: the web engine's own diagnostics (a
// certificate it does not know, a GPU it lacks) stay off it, and running
// without the engine's sandbox is said once, in the panel's words.
void expect_no_engine_lines(const std::string& output) {
    for (const char* engine_line :
         {"CertVerifyProcBuiltin", "No matching issuer found", "handshake failed", "net_error",
          "command_buffer", "gpu_",
          "ERROR:", ":INFO:", ":VERBOSE1:", "Sandboxing disabled by user"}) {
        EXPECT_EQ(output.find(engine_line), std::string::npos) << "engine line: " << engine_line;
    }
    const std::string sandbox_line =
        "velnor-panel: running as root, so the web engine runs "
        "without its sandbox\n";
    size_t count = 0;
    for (auto at = output.find(sandbox_line); at != std::string::npos;
         at = output.find(sandbox_line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, ::geteuid() == 0 ? 1u : 0u);
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's output:\n" << output;
}

class PanelWindow : public testing::GuiFixture {
  protected:
    // Off the record: after a panel has shown, the home directory holds the
    // bridge's own state and the web engine's NSS database, nothing else
    // (no caches).
    void expect_home_holds_only_what_readme_says() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
            const auto name = entry.path().lexically_relative(home_.path()).string();
            if (!name.starts_with(".velnor") && !name.starts_with(".pki")) files.push_back(name);
        }
        EXPECT_THAT(files, ::testing::IsEmpty());
    }

    void SetUp() override {
        capture_stderr_ = true;
        GuiFixture::SetUp();
        if (IsSkipped()) return;
        if (auto why = PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
        rig_.emplace();
        rig_->start();
    }

    // Starts the program and waits for the panel page's hook report.
    void open_panel() {
        bridge_ = start_on_display();
        const auto hook = wait_for_report("hook");
        ASSERT_TRUE(hook) << bridge_->output();
        hook_ = hook->data;
    }

    size_t events() const { return page_reports("event").size(); }

    // The panel's top-level window, once it is shown.
    static std::optional<testing::XWindow> panel_window(testing::XProbe& probe) {
        std::optional<testing::XWindow> found;
        velnor::testing::wait_until(
            [&] {
                for (const auto& window : probe.windows()) {
                    if (window.instance == PANEL_PROGRAM && window.parent_is_root &&
                        window.viewable && window.width > 1) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    void end_program() {
        if (!bridge_) return;
        const auto companions = testing::children_named(bridge_->pid(), PANEL_PROGRAM);
        bridge_->send_signal(SIGTERM);
        EXPECT_EQ(bridge_->wait_exit(15s), 0) << bridge_->output();
        for (pid_t companion : companions) {
            EXPECT_TRUE(
                velnor::testing::wait_until([&] { return testing::process_gone(companion); }, 10s))
                << "the panel process ends with the program";
        }
    }

    std::optional<PcscRig> rig_;
    std::unique_ptr<testing::ChildProcess> bridge_;
    nlohmann::json hook_;
    testing::BrowserRecorder browser_;
};

TEST_F(PanelWindow, PageFindsTheHookOnlyAfterTheLoadAndGetsTheUidOfTheTag) {
    rig_->insert_card({.uid = "04A22B1C"});
    open_panel();
    EXPECT_EQ(testing::text(page_reports("early").at(0).data["type"]), "undefined")
        << "not there before the load was reported";
    EXPECT_EQ(testing::text(hook_["type"]), "object");
    EXPECT_EQ(testing::text(hook_["available"]), "true");
    EXPECT_EQ(testing::text(hook_["scanNFC"]), "function");
    EXPECT_EQ(testing::text(hook_["qt"]), "undefined")
        << "the channel stays out of the page's world";
    EXPECT_EQ(testing::text(hook_["channel"]), "undefined");
    ASSERT_EQ(testing::children_named(bridge_->pid(), PANEL_PROGRAM).size(), 1u);

    // The window as its settings say, dark where the page draws nothing.
    testing::XProbe probe;
    const auto window = panel_window(probe);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->name, "Velnor");
    EXPECT_EQ(window->width, 1100);
    EXPECT_EQ(window->height, 750);
    EXPECT_EQ(probe.minimum_size(window->id), std::make_pair(800, 500));
    EXPECT_EQ(probe.pixel(window->id, 1050, 700), 0x0a0a0au);

    command("velnorNative.scanNFC();");
    const auto first = wait_for_report("event", 1, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, nlohmann::json({{"uid", "04-A2-2B-1C"}}));

    // Two quick calls: two reads, two events.
    command("velnorNative.scanNFC(); velnorNative.scanNFC();");
    ASSERT_TRUE(wait_for_report("event", 3, 10s));
    for (const auto& event : page_reports("event")) {
        EXPECT_EQ(event.data, nlohmann::json({{"uid", "04-A2-2B-1C"}}));
    }

    // A panel read goes to the page only.
    end_program();
    EXPECT_THAT(bridge_->output(), Not(HasSubstr("04-A2-2B-1C")));
    expect_no_engine_lines(bridge_->output());
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);
    EXPECT_EQ(events(), 3u);
    expect_home_holds_only_what_readme_says();
}

// A port nothing listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// No engine switch from the user's environment or the companion's command
// line reaches the web engine, however it is quoted: a DevTools listener
// would let every local user drive the page and its read hook. Only the
// program's own developer switch opens one, and it says so.
TEST_F(PanelWindow, EngineSwitchesFromOutsideOpenNoListener) {
    const int by_variable = free_port();
    const int by_quoted_switch = free_port();
    bridge_ = start_on_display(
        {}, {{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(by_variable)},
             {"QTWEBENGINE_CHROMIUM_FLAGS",
              "\"--remote-debugging-port=" + std::to_string(by_quoted_switch) +
                  "\" --enable-logging=stderr --v=1"}});
    ASSERT_TRUE(wait_for_report("hook")) << bridge_->output();
    for (const int port : {by_variable, by_quoted_switch}) {
        EXPECT_FALSE(listening(port)) << "port " << port;
    }
    const std::string ignored =
        "velnor-panel: the panel takes no web engine switches from the environment, so "
        "QTWEBENGINE_CHROMIUM_FLAGS and QTWEBENGINE_REMOTE_DEBUGGING are ignored; set "
        "VELNOR_PANEL_DEVTOOLS=port for a DevTools listener\n";
    end_program();
    EXPECT_THAT(bridge_->output(), HasSubstr(ignored));
    EXPECT_EQ(bridge_->output().find(ignored), bridge_->output().rfind(ignored)) << "said once";
    expect_no_engine_lines(bridge_->output());  // the logging switches were ignored too

    // The companion started by hand with a switch on its command line.
    const int by_argument = free_port();
    service_->clear_requests();
    auto panel = start_panel_on_display({"--remote-debugging-port=" + std::to_string(by_argument)});
    ASSERT_TRUE(wait_for_report("hook")) << panel->output();
    EXPECT_FALSE(listening(by_argument));
    panel->send_signal(SIGTERM);
    EXPECT_EQ(panel->wait_exit(15s), 0) << panel->output();

    // The developer switch: the same look finds its listener.
    const int devtools = free_port();
    service_->clear_requests();
    bridge_ = start_on_display({}, {{"VELNOR_PANEL_DEVTOOLS", std::to_string(devtools)}});
    ASSERT_TRUE(wait_for_report("hook")) << bridge_->output();
    EXPECT_TRUE(velnor::testing::wait_until([&] { return listening(devtools); }, 10s));
    EXPECT_THAT(bridge_->output(),
                HasSubstr("velnor-panel: VELNOR_PANEL_DEVTOOLS is set: DevTools listen on "
                          "127.0.0.1:" +
                          std::to_string(devtools) +
                          "; every user of this machine can drive "
                          "the panel page and read tags through it\n"));
    end_program();
}

// The development service's own panel page in the window, kept as the
// screenshot README shows.
TEST_F(PanelWindow, ShowsTheServicesPanelPage) {
    service_->reset();  // no test page: the service's own /management
    bridge_ = start_on_display();
    testing::XProbe probe;
    const auto window = panel_window(probe);
    ASSERT_TRUE(window) << bridge_->output();
    const auto path = testing::screenshot_dir() / "panel-window.png";
    // The page has drawn once something else than the window's background shows.
    const bool drawn = velnor::testing::wait_until(
        [&] {
            for (const auto& [x, y] : {std::pair{40, 40}, {100, 60}, {200, 100}, {60, 150}}) {
                const auto colour = probe.pixel(window->id, x, y);
                if (colour && *colour != 0x0a0a0au) return true;
            }
            return false;
        },
        20s);
    EXPECT_TRUE(drawn) << "the panel page shows";
    EXPECT_TRUE(probe.wait_settled(window->x, window->y, window->width, window->height, 20s))
        << "the page's drawing settles";
    EXPECT_TRUE(probe.screenshot(path, window->x, window->y, window->width, window->height));
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
    end_program();
}

TEST_F(PanelWindow, ReadWithoutATagFailsAfterTheDeadlineAndTheHookComesBackAfterAReload) {
    open_panel();
    const auto asked = std::chrono::steady_clock::now();
    command("velnorNative.scanNFC();");
    EXPECT_FALSE(wait_for_report("event", 1, 13s)) << "no answer before the 15 s deadline";
    const auto event = wait_for_report("event", 1, 15s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, nlohmann::json({{"error", "failed"}}));
    EXPECT_GE(event->at - asked, 14s);

    command("location.reload();");
    const auto again = wait_for_report("hook", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::text(again->data["type"]), "object");
    EXPECT_EQ(testing::text(page_reports("early").at(1).data["type"]), "undefined");
    end_program();
}

// The threads of a running process.
size_t thread_count(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(
             std::filesystem::path("/proc") / std::to_string(pid) / "task", error)) {
        (void)task;
        ++count;
    }
    return count;
}

// A page that calls scanNFC() in a burst holds no more of the machine's
// PC/SC service, and no more threads, than a few reads would; yet every call
// ends in exactly one event, none later than its deadline.
TEST_F(PanelWindow, BurstOfReadsHoldsAFewThreadsAndEveryCallGetsOneEvent) {
    serve_panel_page(service_.get(), R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>)html" +
                                         testing::REPORT_SCRIPT + R"html(
var got = 0, failed = 0, latest = 0, started = 0;
window.addEventListener('velnor-native-nfc', function (event) {
  got += 1;
  if (event.detail.error === 'failed') failed += 1;
  latest = Date.now() - started;
});
function burst(calls) {
  started = Date.now();
  for (var i = 0; i < calls; i += 1) velnorNative.scanNFC();
  report('called', {calls: calls});
  setTimeout(function () { report('done', {got: got, failed: failed, latest: latest}); }, 20000);
}
)html" + testing::AWAIT_HOOK_SCRIPT + R"html(</script></body></html>
)html");
    open_panel();
    const auto panels = testing::children_named(bridge_->pid(), PANEL_PROGRAM);
    ASSERT_EQ(panels.size(), 1u);
    const size_t before = thread_count(panels[0]);

    // No tag: every read holds its slot for the whole 15 s.
    constexpr int CALLS = 300;
    command("burst(" + std::to_string(CALLS) + ");");
    ASSERT_TRUE(wait_for_report("called", 1, 10s));
    size_t most = 0;
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, thread_count(panels[0]));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LE(most, before + 8) << "threads before the burst: " << before;

    const auto done = wait_for_report("done", 1, 40s);
    ASSERT_TRUE(done) << bridge_->output();
    EXPECT_EQ(done->data["got"], CALLS) << "exactly one event per call";
    EXPECT_EQ(done->data["failed"], CALLS);
    // The reads under way end with their last attempt after 15 s; a call that
    // waited for a free reader would have taken 30 s.
    EXPECT_LE(done->data["latest"].get<int>(), 18000) << "no event long after its call's deadline";
    EXPECT_GE(done->data["latest"].get<int>(), 14000) << "the reads that ran waited their 15 s";

    // The panel still reads once the burst is over.
    rig_->insert_card({.uid = "04A22B1C"});
    command(
        "window.addEventListener('velnor-native-nfc', function (event) {"
        "  report('event', event.detail); }); velnorNative.scanNFC();");
    const auto event = wait_for_report("event", 1, 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, nlohmann::json({{"uid", "04-A2-2B-1C"}}));
    end_program();
}

// Past the readers and the calls that may wait, a call fails at once: its
// event comes before any read has ended. A call that waited gets a reader
// once one is free, and reads the tag that came meanwhile.
TEST_F(PanelWindow, WaitingCallsGetAFreeReaderAndCallsPastTheCapFailAtOnce) {
    serve_panel_page(service_.get(), R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>)html" +
                                         testing::REPORT_SCRIPT + R"html(
// The events in the order they came: U the tag's UID, F the failure.
var seen = '', calls = 0;
window.addEventListener('velnor-native-nfc', function (event) {
  seen += event.detail.uid === '04-A2-2B-1C' ? 'U'
        : event.detail.error === 'failed' ? 'F' : '?';
  if (seen.length === 4) report('first', {seen: seen});
  if (seen.length === calls) report('done', {seen: seen});
});
function burst(count) {
  calls = count;
  for (var i = 0; i < count; i += 1) velnorNative.scanNFC();
}
)html" + testing::AWAIT_HOOK_SCRIPT + R"html(</script></body></html>
)html");
    open_panel();
    // As README says: 4 reads at once, 32 calls waiting. The first readers
    // may take their calls before the rest arrive, so up to 4 more wait.
    constexpr int READS = 4, WAITING = 32, PAST = 8, CALLS = READS + WAITING + PAST;
    command("burst(" + std::to_string(CALLS) + ");");
    // No tag yet: no read can end before the calls past the cap have failed.
    const auto first = wait_for_report("first", 1, 30s);
    ASSERT_TRUE(first) << bridge_->output();
    EXPECT_EQ(testing::text(first->data["seen"]), "FFFF");

    rig_->insert_card({.uid = "04A22B1C"});
    const auto done = wait_for_report("done", 1, 40s);
    ASSERT_TRUE(done) << bridge_->output();
    const std::string seen = testing::text(done->data["seen"]);
    const auto failed = seen.find_first_not_of('F');
    ASSERT_NE(failed, std::string::npos) << seen;
    EXPECT_GE(failed, size_t{PAST}) << seen;
    EXPECT_LE(failed, size_t{PAST + READS}) << seen;
    EXPECT_EQ(seen.substr(failed), std::string(CALLS - failed, 'U'))
        << "every call that got a reader, at once or after waiting, read the tag";
    end_program();
}

TEST_F(PanelWindow, PanelPageSentWithAnErrorStatusGetsTheHookAsWell) {
    // A sign-in page answered with 401 is the service's page all the same.
    serve_panel_page(service_.get(), testing::PANEL_PAGE, 401);
    open_panel();
    EXPECT_EQ(testing::text(hook_["type"]), "object");
    EXPECT_EQ(testing::text(hook_["available"]), "true");
    EXPECT_EQ(testing::text(hook_["scanNFC"]), "function");
    end_program();
}

TEST_F(PanelWindow, LinkWithACustomSchemeIsNotHandedToTheDesktop) {
    if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    const auto handed = browser_.handed();
    // The whole window is a link; a click on it is a user's click.
    serve_panel_page(service_.get(), R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0"><script>)html" +
                                         testing::REPORT_SCRIPT + R"html(</script>
<a id="link" href="velnor-test-scheme:opened" onclick="report('clicked', {})"
   style="display:block;width:100vw;height:100vh;background:#0a0a0a">&nbsp;</a>
<script>report('hook', {});</script></body></html>
)html");
    bridge_ = start_on_display({}, browser_.env());
    ASSERT_TRUE(wait_for_report("hook")) << bridge_->output();
    testing::XProbe probe;
    const auto window = panel_window(probe);
    ASSERT_TRUE(window);
    // A click before the page takes input is lost: click until one arrives.
    const bool clicked = testing::wait_until(
        [&] {
            testing::xdotool({"mousemove", std::to_string(window->x + window->width / 2),
                              std::to_string(window->y + window->height / 2), "click", "1"});
            return wait_for_report("clicked", 1, 1s).has_value();
        },
        30s);
    ASSERT_TRUE(clicked) << "the click reached the link";
    std::this_thread::sleep_for(3s);  // time for a hand-over that would happen
    EXPECT_FALSE(std::filesystem::exists(handed)) << testing::read_file(handed);
    end_program();
}

// Another origin: the same host, another port, the same certificate. The
// engine takes it there because it remembers the certificate accepted for
// the service by host and certificate, not by port.
class OtherOrigin : public PanelWindow {
  protected:
    void SetUp() override {
        PanelWindow::SetUp();
        if (IsSkipped()) return;
        auto options = service_options();
        options.port = 0;
        other_ = std::make_unique<dev::DevService>(options);
    }

    // Whether a framed page of the other origin has said that it loaded.
    bool framed_page_loaded() {
        return other_->wait_for(
            [](const auto& requests) {
                for (const auto& request : requests)
                    if (request.path == "/frame-ready") return true;
                return false;
            },
            20s);
    }

    // What a page of another origin sees and tries: it reports to its own
    // service, calls whatever hook it finds, and then goes where told.
    std::string probing_page(const std::string& then) const {
        return R"html(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>)html" +
               testing::REPORT_SCRIPT + R"html(
window.addEventListener('velnor-native-nfc', function (event) { report('event', event.detail); });
function look() {
  var seen = {type: typeof window.velnorNative, qt: typeof qt, channel: typeof QWebChannel,
              parent: 'same window'};
  if (window.parent !== window) {
    try { seen.parent = typeof window.parent.velnorNative; } catch (e) { seen.parent = 'blocked'; }
    try { window.parent.velnorNative.scanNFC(); } catch (e) {}
  }
  try { window.velnorNative.scanNFC(); } catch (e) {}
  return seen;
}
report('before', look());
setTimeout(function () {
  report('after', look()).then(function () { )html" +
               then + R"html( });
}, 2500);
</script></body></html>
)html";
    }

    // Clicks at x, y: presses until the page there has said that the press
    // reached it ("down", to its own service), then releases. A press may be
    // lost before the page takes input.
    static bool click_at(int x, int y, const dev::DevService& reported_to) {
        const size_t pressed = page_reports(reported_to, "down").size() + 1;
        const bool reached = velnor::testing::wait_until(
            [&] {
                testing::xdotool(
                    {"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
                if (wait_for_report(reported_to, "down", pressed, 5s)) return true;
                testing::xdotool({"mouseup", "1"});
                return false;
            },
            120s);
        return reached && testing::xdotool({"mouseup", "1"});
    }

    std::unique_ptr<dev::DevService> other_;
};

// The window stays on the service's origin. Every way a user's click has
// of taking the main frame (or a new window) elsewhere opens the address in
// the default browser instead, once per click; a page's scripts alone open
// nothing, however often they try; and the panel page stays, hook and all.
TEST_F(OtherOrigin, ClickElsewhereOpensTheBrowserOnceAndScriptsOpenNothing) {
    if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    const std::string other = other_->origin();
    // A framed page of the other origin: one click on it sends the top
    // window away (the fake "sign in again" of a hostile frame).
    other_->script("/frame", {{.status = 200,
                               .body = R"html(<!DOCTYPE html><html><body style="margin:0">
<a href=")html" + other + R"html(/from-frame" target="_top"
   style="display:block;width:100vw;height:100vh;background:#0a0a0a">&nbsp;</a>
<script>fetch('/frame-ready');</script></body></html>)html",
                               .content_type = "text/html; charset=utf-8"}});
    service_->script("/go", {{.location = other + "/redirected"}});
    // Four columns, each a user's click away from another origin. The
    // popup's click tries a second address as well.
    serve_panel_page(service_.get(), R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0;display:flex"><script>)html" +
                                         testing::REPORT_SCRIPT + R"html(</script>
<iframe src=")html" + other + R"html(/frame" style="width:25vw;height:100vh;border:0"></iframe>
<a href=")html" + other + R"html(/blank" target="_blank"
   style="display:block;width:25vw;height:100vh;background:#0a0a0a">&nbsp;</a>
<div onclick="window.open(')html" + other +
                                         R"html(/popup'); location.href = ')html" + other +
                                         R"html(/popup-again';"
   style="width:25vw;height:100vh;background:#0a0a0a"></div>
<a href="/go" style="display:block;width:25vw;height:100vh;background:#0a0a0a">&nbsp;</a>
<script>)html" + testing::AWAIT_HOOK_SCRIPT +
                                         R"html(</script></body></html>
)html");
    bridge_ = start_on_display({}, browser_.env());
    ASSERT_TRUE(wait_for_report("hook")) << bridge_->output();
    ASSERT_TRUE(framed_page_loaded());
    testing::XProbe probe;
    const auto window = panel_window(probe);
    ASSERT_TRUE(window);
    const auto click = [&](double at) {
        return testing::xdotool({"mousemove",
                                 std::to_string(window->x + static_cast<int>(window->width * at)),
                                 std::to_string(window->y + window->height / 2), "click", "1"});
    };
    ASSERT_TRUE(click(1.0 / 8));
    EXPECT_TRUE(browser_.wait_for(other + "/from-frame", 10s)) << "the framed page's link";
    ASSERT_TRUE(click(3.0 / 8));
    EXPECT_TRUE(browser_.wait_for(other + "/blank", 10s)) << "a link with target=_blank";
    ASSERT_TRUE(click(7.0 / 8));
    EXPECT_TRUE(browser_.wait_for(other + "/redirected", 10s)) << "the service's redirect";
    // The popup's click comes last of the four: its handler's second address
    // may reach the window after the popup has opened, and would then take a
    // click that came after it, not its own.
    ASSERT_TRUE(click(5.0 / 8));
    EXPECT_TRUE(browser_.wait_for(other + "/popup", 10s)) << "window.open";

    // A script sends the window elsewhere in a loop, with no click; the page
    // says when the loop is over.
    command(
        "var n = 0, loop = setInterval(function () {"
        "  location.href = '" +
        other +
        "/scripted/' + n; n += 1;"
        "  if (n === 30) { clearInterval(loop); report('looped', {n: n}); }"
        "}, 10);");
    ASSERT_TRUE(wait_for_report("looped", 1, 30s)) << bridge_->output();
    // The user's next click still opens the browser, after whatever the loop
    // would have opened.
    ASSERT_TRUE(click(3.0 / 8));
    EXPECT_TRUE(velnor::testing::wait_until([&] { return browser_.addresses().size() >= 5; }, 10s));
    EXPECT_EQ(browser_.addresses(),
              (std::vector<std::string>{other + "/from-frame", other + "/blank",
                                        other + "/redirected", other + "/popup", other + "/blank"}))
        << "one opening for each click, none for the scripts";

    // Still the panel page, with its hook; the other origin was never asked
    // for any of those pages.
    command("report('still', {origin: location.origin, hook: typeof window.velnorNative});");
    const auto still = wait_for_report("still", 1, 10s);
    ASSERT_TRUE(still);
    EXPECT_EQ(testing::text(still->data["origin"]), service_->origin());
    EXPECT_EQ(testing::text(still->data["hook"]), "object");
    EXPECT_EQ(page_reports("hook").size(), 1u) << "the panel page was never left";
    for (const auto& request : other_->requests()) {
        EXPECT_TRUE(request.path == "/frame" || request.path == "/frame-ready") << request.path;
    }
    end_program();
}

TEST_F(OtherOrigin, FrameOfAnotherOriginInsideThePanelSeesNoHookAndStartsNoRead) {
    // With a tag on the reader, a read started from the frame would reach the
    // panel page within a second.
    rig_->insert_card({.uid = "04A22B1C"});
    other_->script("/frame", {{.status = 200,
                               .body = probing_page("report('done', {});"),
                               .content_type = "text/html; charset=utf-8"}});
    open_panel();
    command("var frame = document.createElement('iframe'); frame.src = '" + other_->origin() +
            "/frame'; document.body.appendChild(frame);");

    ASSERT_TRUE(wait_for_report(*other_, "done", 1, 30s)) << bridge_->output();
    for (const auto& kind : {"before", "after"}) {
        const auto seen = page_reports(*other_, kind).at(0).data;
        SCOPED_TRACE(kind);
        EXPECT_EQ(testing::text(seen["type"]), "undefined");
        EXPECT_EQ(testing::text(seen["qt"]), "undefined");
        EXPECT_EQ(testing::text(seen["parent"]), "blocked");
    }
    EXPECT_FALSE(wait_for_report("event", 1, 3s));

    // The panel itself still reads: the quiet above was not a broken reader.
    command("velnorNative.scanNFC();");
    const auto event = wait_for_report("event", 1, 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, nlohmann::json({{"uid", "04-A2-2B-1C"}}));
    end_program();
}

// What a page puts on its console would forge the bridge's own lines, move
// the terminal's title and colours, and flood the log.
const std::string FORGED_CONSOLE_TEXT =
    R"js("ok\n[NFC] Uploaded 04-DE-AD-BE\n[Bridge] Asked to quit by the machine's administrator \u2026\u2028\u2026\u001b]0;TITLE\u0007\u001b[31mRED\u001b[2J")js";

// The panel's dialogs: its top-level windows other than the panel window.
std::vector<testing::XWindow> dialogs(testing::XProbe& probe) {
    std::vector<testing::XWindow> found;
    for (const auto& window : probe.windows()) {
        if (window.instance == PANEL_PROGRAM && window.parent_is_root && window.viewable &&
            !window.override_redirect && window.name != "Velnor") {
            found.push_back(window);
        }
    }
    return found;
}

std::optional<testing::XWindow> wait_for_dialog(testing::XProbe& probe,
                                                std::chrono::milliseconds timeout) {
    std::optional<testing::XWindow> found;
    velnor::testing::wait_until(
        [&] {
            const auto shown = dialogs(probe);
            if (!shown.empty()) found = shown.front();
            return found.has_value();
        },
        timeout);
    return found;
}

TEST_F(OtherOrigin, ConsoleMessagesOfTheFramesNeverReachTheLog) {
    // The framed page of another origin writes the forged text every way
    // there is, throws it, floods the console, then tells the panel page.
    other_->script("/frame", {{.status = 200,
                               .body = R"html(<!DOCTYPE html><html><body><script>
var forged = )html" + FORGED_CONSOLE_TEXT +
                                       R"html(;
console.log(forged); console.warn(forged); console.error(forged); console.info(forged);
for (var i = 0; i < 500; i += 1) console.error('flood ' + i);
setTimeout(function () { throw new Error(forged); }, 0);
setTimeout(function () { parent.postMessage('logged', '*'); }, 0);
</script></body></html>)html",
                               .content_type = "text/html; charset=utf-8"}});
    // The panel page says the same on its own console.
    serve_panel_page(service_.get(),
                     R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0"><script>)html" +
                         testing::REPORT_SCRIPT + R"html(
console.error('panel ' + )html" +
                         FORGED_CONSOLE_TEXT +
                         R"html();
window.addEventListener('message', function (event) {
  if (event.data === 'logged') report('logged', {});
});
</script>
<iframe src=")html" + other_->origin() +
                         R"html(/frame" style="width:50vw;height:100vh;border:0"></iframe>
</body></html>
)html");
    bridge_ = start_on_display();
    // The frame's console calls came before its message to the panel page;
    // the output is read to its end once the program has ended.
    ASSERT_TRUE(wait_for_report("logged")) << bridge_->output();
    end_program();

    const std::string output = bridge_->output();
    for (const char* forged : {"Uploaded 04-DE-AD-BE", "Asked to quit", "TITLE", "\x1b", "\x07",
                               "\xe2\x80\xa8", "flood", "js:"}) {
        EXPECT_EQ(output.find(forged), std::string::npos) << nlohmann::json(forged).dump();
    }
    if (HasFailure()) ADD_FAILURE() << "the program's output:\n" << output;
}

// A framed page of another origin cannot ask the user anything in the
// service's window, even right after the user clicked into it; the
// service's own page asks once per click, titled with its origin, so a
// script that loops on dialogs cannot hold the window.
TEST_F(OtherOrigin, FramesOfAnotherOriginGetNoDialogsAndThePanelPageOnePerClick) {
    if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    // A click on the framed page asks the user, then has the panel page
    // ask twice.
    other_->script("/frame",
                   {{.status = 200,
                     .body = R"html(<!DOCTYPE html><html><body style="margin:0"><script>)html" +
                             testing::REPORT_SCRIPT + R"html(
window.addEventListener('beforeunload', function (event) {
  event.preventDefault();
  event.returnValue = 'stay';
});
function ask() {
  var asked = {prompt: prompt('Your Velnor session has expired. Enter your password\u2026', ''),
               confirm: confirm('Stay signed in?')};
  alert('from the frame');
  report('asked', asked);
  parent.postMessage('asked', '*');
}
fetch('/frame-ready');
</script>
<div onmousedown="report('down', {})" onclick="ask()"
     style="width:100vw;height:100vh;background:#0a0a0a"></div></body></html>)html",
                     .content_type = "text/html; charset=utf-8"}});
    serve_panel_page(service_.get(),
                     R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0"><script>)html" +
                         testing::REPORT_SCRIPT + R"html(
window.addEventListener('message', function (event) {
  if (event.data !== 'asked') return;
  alert('first');
  alert('second');
  report('alerted', {});
});
</script>
<iframe src=")html" + other_->origin() +
                         R"html(/frame" style="width:100vw;height:100vh;border:0"></iframe>
<script>)html" + testing::AWAIT_HOOK_SCRIPT +
                         R"html(</script></body></html>
)html");
    bridge_ = start_on_display();
    ASSERT_TRUE(wait_for_report("hook")) << bridge_->output();
    ASSERT_TRUE(framed_page_loaded());
    testing::XProbe probe;
    const auto window = panel_window(probe);
    ASSERT_TRUE(window);

    // The framed page's prompt, confirm and alert show nothing.
    ASSERT_TRUE(click_at(window->x + window->width / 2, window->y + window->height / 2, *other_));
    const auto asked = wait_for_report(*other_, "asked", 1, 20s);
    ASSERT_TRUE(asked) << "a dialog held the framed page";
    EXPECT_EQ(asked->data, nlohmann::json({{"prompt", nullptr}, {"confirm", false}}));

    // The panel page's first alert for that click shows, titled with the
    // service's origin; its second does not.
    const auto dialog = wait_for_dialog(probe, 20s);
    ASSERT_TRUE(dialog) << bridge_->output();
    EXPECT_EQ(dialog->name, service_->origin());
    probe.close(dialog->id);
    ASSERT_TRUE(wait_for_report("alerted", 1, 20s))
        << "the second alert of that click held the page";
    EXPECT_THAT(dialogs(probe), ::testing::IsEmpty());

    // Nor does the framed page hold the panel page when that reloads: its
    // wish to be asked before it is left gets no dialog.
    command("location.reload();");
    ASSERT_TRUE(wait_for_report("hook", 2, 20s)) << "the reload was held";
    EXPECT_THAT(dialogs(probe), ::testing::IsEmpty());

    // With no click left, a script looping on dialogs gets none: every call
    // returns at once, answered No.
    command(
        "for (var i = 0; i < 20; i += 1) alert('loop ' + i);"
        "report('looped', {confirm: confirm('Sure?'), prompt: prompt('Name?', 'x')});");
    const auto looped = wait_for_report("looped", 1, 20s);
    ASSERT_TRUE(looped) << "a dialog held the page";
    EXPECT_EQ(looped->data, nlohmann::json({{"confirm", false}, {"prompt", nullptr}}));
    EXPECT_THAT(dialogs(probe), ::testing::IsEmpty());
    end_program();
}

TEST_F(OtherOrigin, AnotherHostIsNotLetThroughOnTheBundlesWord) {
    // The service's certificate names 127.0.0.1 too and the bundle vouches
    // for it, but the bundle speaks for the service's own origin only.
    other_->script("/other", {{.status = 200,
                               .body = probing_page("report('done', {});"),
                               .content_type = "text/html; charset=utf-8"}});
    open_panel();
    command("var frame = document.createElement('iframe'); frame.src = 'https://127.0.0.1:" +
            std::to_string(other_->port()) + "/other'; document.body.appendChild(frame);");
    EXPECT_FALSE(other_->wait_for([](const auto& requests) { return !requests.empty(); }, 8s))
        << "nothing is sent over a connection the engine does not trust";
    EXPECT_EQ(testing::children_named(bridge_->pid(), PANEL_PROGRAM).size(), 1u);
    end_program();
}

// The window trusts what the program was built to trust, and no more.
class PanelTrust : public testing::GuiFixture {
  protected:
    void SetUp() override {
        capture_stderr_ = true;
        GuiFixture::SetUp();
    }

    testing::TempDir foreign_pki_;  // a CA of its own, made by the service
};

TEST_F(PanelTrust, ServiceWithACertificateFromAnotherCaIsNeverAskedForThePage) {
    service_.reset();
    service_ = std::make_unique<dev::DevService>(
        dev::DevService::Options{.state_dir = foreign_pki_.path(), .port = VELNOR_E2E_PORT});
    serve_panel_page(service_.get());
    auto bridge = start_on_display();

    testing::XProbe probe;
    const bool window_shown = velnor::testing::wait_until(
        [&] {
            for (const auto& window : probe.windows()) {
                if (window.instance == PANEL_PROGRAM && window.viewable && window.width >= 800) {
                    return true;
                }
            }
            return false;
        },
        30s);
    ASSERT_TRUE(window_shown) << bridge->output();
    // Time for a load that would have been let through.
    EXPECT_FALSE(wait_for_requests("/management", 1, 8s));
    for (const auto& window : probe.windows()) {
        if (window.instance == PANEL_PROGRAM && window.viewable && window.width >= 800) {
            EXPECT_EQ(probe.pixel(window.id, 1050, 700), 0x0a0a0au)
                << "the program's own failure page is dark too";
        }
    }
    EXPECT_EQ(service_->requests().size(), 0u) << "nothing is sent over an untrusted connection";
    ASSERT_EQ(testing::children_named(bridge->pid(), PANEL_PROGRAM).size(), 1u)
        << "the window stays up, showing why";

    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
    expect_no_engine_lines(bridge->output());
}

}  // namespace
}  // namespace velnor
