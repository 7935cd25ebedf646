// The built program on a real X display with a tray, against the development
// service. The panel window is watched through the page itself: the service
// serves a test page as the panel page, which reports what it sees by POSTing
// to /test/report and takes its next step from GET /test/command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor::testing {

using namespace std::chrono_literals;

// Pieces of script shared by the test pages: report(kind, data) and the
// command loop.
inline const std::string REPORT_SCRIPT = R"js(
function report(kind, data) {
  return fetch('/test/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                body: JSON.stringify({kind: kind, data: data})});
}
function takeCommands() {
  fetch('/test/command', {cache: 'no-store'})
    .then(function (answer) { return answer.ok ? answer.text() : ''; })
    .then(function (code) {
      if (code) { try { (0, eval)(code); } catch (e) { report('error', String(e)); } }
      setTimeout(takeCommands, 150);
    }, function () { setTimeout(takeCommands, 150); });
}
)js";

// Once the hook is there: reports "hook", then takes commands.
inline const std::string AWAIT_HOOK_SCRIPT = R"js(
var looking = setInterval(function () {
  if (!window.velnorNative) return;
  clearInterval(looking);
  report('hook', {});
  takeCommands();
}, 100);
)js";

// The panel page: reports what the page sees before the load was reported
// ("early"), once the hook is there or 10 s have passed ("hook"), and every
// result event ("event").
inline const std::string PANEL_PAGE = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>test panel</title></head>
<body style="background:#0a0a0a"><script>
)html" + REPORT_SCRIPT + R"html(
report('early', {type: typeof window.velnorNative});
window.addEventListener('velnor-native-nfc', function (event) { report('event', event.detail); });
var waited = 0;
var looking = setInterval(function () {
  var hook = window.velnorNative;
  waited += 100;
  if (!hook && waited < 10000) return;
  clearInterval(looking);
  report('hook', {type: typeof hook, available: hook ? hook.available : null,
                  scanNFC: hook ? typeof hook.scanNFC : null, qt: typeof qt,
                  channel: typeof QWebChannel});
  takeCommands();
}, 100);
</script></body></html>
)html";

// A stand-in for the desktop's URL handler (xdg-open, which Qt and the
// program's browser fallback both run) that notes each address it is given,
// one a line; env() puts it first on PATH.
class BrowserRecorder {
  public:
    BrowserRecorder() {
        std::ofstream script(bin_.path() / "xdg-open");
        script << "#!/bin/sh\necho \"$@\" >> '" << handed().string() << "'\n";
        script.close();
        std::filesystem::permissions(bin_.path() / "xdg-open", std::filesystem::perms::owner_all);
    }
    std::filesystem::path handed() const { return bin_.path() / "handed"; }
    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", bin_.path().string() + ":" + (path ? path : "")}};
    }
    std::vector<std::string> addresses() const {
        std::vector<std::string> lines;
        std::istringstream text(read_file(handed()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // Waits until the handler was given address.
    bool wait_for(const std::string& address, std::chrono::milliseconds timeout) const {
        return velnor::testing::wait_until(
            [&] {
                for (const auto& line : addresses())
                    if (line == address) return true;
                return false;
            },
            timeout);
    }

  private:
    TempDir bin_;
};

// The running processes started by parent whose program file is named name.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code error;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream children(read_file(task.path() / "children"));
        for (pid_t child; children >> child;) {
            const auto exe = std::filesystem::read_symlink(
                std::filesystem::path("/proc") / std::to_string(child) / "exe", error);
            if (!error && exe.filename() == name) found.push_back(child);
        }
    }
    return found;
}

inline bool process_gone(pid_t pid) {
    const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
    if (!std::filesystem::exists(stat)) return true;
    const std::string text = read_file(stat);
    const auto state = text.find(") ");
    return state != std::string::npos && text[state + 2] == 'Z';
}

// A page's report value as text, so that failures print it readably.
inline std::string text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A display of the test's own, optionally with a tray host on it.
class PrivateDisplay {
  public:
    explicit PrivateDisplay(bool with_tray)
        : xvfb_({.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp"}}) {
        // Xvfb writes the display it took once it is ready.
        if (!wait_until([&] { return !xvfb_.lines().empty(); }, 10s)) {
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + xvfb_.lines().front();
        if (with_tray) start_tray_host();
    }
    const std::string& name() const { return name_; }
    // Starts an XEmbed tray host (trayer), as a desktop panel that comes up.
    void start_tray_host() {
        tray_host_ = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{
            .argv = {"/usr/bin/trayer", "--edge", "top", "--align", "right"},
            .env = {{"DISPLAY", name_}}});
    }
    // Ends the tray host, as a desktop panel that quits.
    void end_tray_host() {
        tray_host_->send_signal(SIGTERM);
        tray_host_->wait_exit(5s);
    }

  private:
    testing::ChildProcess xvfb_;
    std::unique_ptr<testing::ChildProcess> tray_host_;
    std::string name_;
};

struct PageReport {
    std::string kind;
    nlohmann::json data;
    std::chrono::steady_clock::time_point at;
};

class GuiFixture : public E2EFixture {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (run under with-display.sh)";
        set_up_on(display);
    }
    // For a test that brings its own display.
    void set_up_on(std::string display) {
        display_ = std::move(display);
        E2EFixture::SetUp();
        serve_panel_page(service_.get());
    }

    // Copies for the first load and for reloads and returns.
    static void serve_panel_page(dev::DevService* service, const std::string& page = PANEL_PAGE,
                                 int status = 200) {
        std::vector<dev::DevService::ScriptedAnswer> answers(
            10, {.status = status, .body = page, .content_type = "text/html; charset=utf-8"});
        service->script("/management", answers);
    }

    std::unique_ptr<ChildProcess> start_on_display(std::vector<std::string> args = {},
                                                   std::map<std::string, std::string> env = {}) {
        env.emplace("DISPLAY", display_);
        return start_bridge(std::move(args), std::move(env));
    }
    // The panel companion alone, started by hand instead of by the bridge.
    std::unique_ptr<ChildProcess> start_panel_on_display(std::vector<std::string> args = {}) {
        return start_program(
            (std::filesystem::path(VELNOR_E2E_BRIDGE).parent_path() / "velnor-panel-e2e").string(),
            std::move(args), {{"DISPLAY", display_}});
    }

    // Runs code in the page at its next command poll.
    static void command(dev::DevService* service, const std::string& code) {
        service->script("/test/command",
                        {{.status = 200, .body = code, .content_type = "text/plain"}});
    }
    void command(const std::string& code) { command(service_.get(), code); }

    static std::vector<PageReport> page_reports(const dev::DevService& service,
                                                const std::string& kind) {
        std::vector<PageReport> found;
        for (const auto& request : service.requests()) {
            if (request.path != "/test/report") continue;
            auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("kind", "") == kind) {
                found.push_back({kind, body["data"], request.at});
            }
        }
        return found;
    }
    std::vector<PageReport> page_reports(const std::string& kind) const {
        return page_reports(*service_, kind);
    }

    // Waits for the count-th report of that kind and returns it.
    static std::optional<PageReport> wait_for_report(const dev::DevService& service,
                                                     const std::string& kind, size_t count,
                                                     std::chrono::milliseconds timeout) {
        const std::string needle = "\"kind\":\"" + kind + "\"";
        service.wait_for(
            [&](const auto& requests) {
                size_t seen = 0;
                for (const auto& request : requests) {
                    seen += request.path == "/test/report" &&
                            request.body.find(needle) != std::string::npos;
                }
                return seen >= count;
            },
            timeout);
        auto found = page_reports(service, kind);
        if (found.size() < count) return std::nullopt;
        return found[count - 1];
    }
    std::optional<PageReport> wait_for_report(const std::string& kind, size_t count = 1,
                                              std::chrono::milliseconds timeout = 40s) {
        return wait_for_report(*service_, kind, count, timeout);
    }

    // Waits by the program's own clock past the tray's 5 s grace time: for
    // eight more of its 1.5 s scan polls, which run while a reader is there.
    bool wait_past_tray_grace_time() {
        const std::string poll = "/api/nfc/pending";
        return wait_for_requests(poll, count_requests(poll) + 8, 60s);
    }

    std::string display_;
};

}  // namespace velnor::testing
