// The panel on a Wayland desktop without X11: a headless weston, and only
// WAYLAND_DISPLAY set for the program. The page loads, its hook reads the
// tag on the real reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "gui_fixture.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PcscRig;

constexpr const char* WESTON = "/usr/bin/weston";
constexpr const char* SOCKET_NAME = "velnor-wayland";

// A headless weston, drawing with its CPU renderer (no GPU, no seat), with
// its socket in a private runtime directory, as a desktop session has one.
class Weston {
  public:
    Weston()
        : process_(
              {.argv = {WESTON, "--backend=headless-backend.so", "--use-pixman", "--width=1280",
                        "--height=1024", std::string("--socket=") + SOCKET_NAME, "--idle-time=0"},
               .env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}},
               .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"},
               .capture_stderr = true}) {}
    ~Weston() {
        process_.send_signal(SIGTERM);
        process_.wait_exit(10s);
    }
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    // Once its socket is there, clients can connect.
    bool wait_ready() {
        return velnor::testing::wait_until(
            [&] { return std::filesystem::exists(runtime_.path() / SOCKET_NAME); }, 20s);
    }
    std::string runtime_dir() const { return runtime_.path().string(); }
    std::string output() const { return process_.output(); }

  private:
    testing::TempDir runtime_;  // the user's alone (0700), as weston wants it
    testing::ChildProcess process_;
};

class WaylandPanel : public testing::GuiFixture {
  protected:
    void SetUp() override {
        E2EFixture::SetUp();  // no X display needed
        serve_panel_page(service_.get());
        if (auto why = PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
        rig_.emplace();
        rig_->start();
    }

    std::optional<PcscRig> rig_;
    testing::BrowserRecorder browser_;
};

TEST_F(WaylandPanel, WithOnlyAWaylandDisplayThePanelShowsAndItsHookReads) {
    ASSERT_TRUE(std::filesystem::exists(WESTON)) << "weston comes with scripts/install-deps.sh";
    Weston weston;
    ASSERT_TRUE(weston.wait_ready()) << weston.output();
    rig_->insert_card({.uid = "04A22B1C"});

    // start_bridge leaves out DISPLAY and QT_QPA_PLATFORM. Should the
    // window fail, the browser fallback meets the recorder, not a browser.
    auto env = browser_.env();
    env["WAYLAND_DISPLAY"] = SOCKET_NAME;
    env["XDG_RUNTIME_DIR"] = weston.runtime_dir();
    auto bridge = start_bridge({}, env);
    const auto hook = wait_for_report("hook");
    ASSERT_TRUE(hook) << bridge->output() << weston.output();
    EXPECT_EQ(testing::text(hook->data["type"]), "object");
    EXPECT_EQ(testing::text(hook->data["available"]), "true");
    EXPECT_EQ(testing::text(hook->data["scanNFC"]), "function");

    command("velnorNative.scanNFC();");
    const auto event = wait_for_report("event", 1, 10s);
    ASSERT_TRUE(event) << bridge->output();
    EXPECT_EQ(event->data, nlohmann::json({{"uid", "04-A2-2B-1C"}}));

    EXPECT_THAT(bridge->output(), Not(HasSubstr("Native window failed")));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
}

}  // namespace
}  // namespace velnor
