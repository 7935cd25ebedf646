// Starts where the panel window cannot come up: the reason is logged, the
// panel goes to the browser, and the bridge keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "gui_fixture.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::PcscRig;
using ::testing::StartsWith;

// Runs the bridge where its panel window cannot come up, and judges it by its output, its exit
// status and what the fixture's service recorded. The first test carries on to a scan of a virtual
// card, so the fallback is shown to leave the NFC path working. The second walks a table of
// causes, starting a new bridge for each with its own arguments and environment. Both wait for log
// lines with a time limit, then end the bridge with SIGTERM and expect exit status 0.
class Headless : public testing::E2EFixture {};

TEST_F(Headless, WithoutADisplayThePanelFallsBackToTheBrowserAndScansAreStillServed) {
    if (auto why = PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
    PcscRig rig;
    rig.start();
    rig.insert_card({.uid = "04A22B1C"});

    auto bridge = start_bridge();  // no DISPLAY, no QT_QPA_PLATFORM
    const auto line = bridge->wait_for_line("[Bridge] Native window failed", 30s);
    ASSERT_TRUE(line) << bridge->output();
    EXPECT_EQ(*line, "[Bridge] Native window failed (no display), opening browser...");

    ASSERT_TRUE(bridge->wait_for_line("[NFC] Reader: ", 10s)) << bridge->output();
    // Exactly one token has to exist before front() is used to pick the bridge that the scan is
    // expected from.
    ASSERT_EQ(service_->tokens().size(), 1u);
    service_->set_pending(service_->tokens().front(), true);
    // The line comes once the service has answered, so it holds the UID then.
    ASSERT_TRUE(bridge->wait_for_line("[NFC] Scan sent: 200", 10s)) << bridge->output();
    EXPECT_EQ(service_->bridges().front().uids, std::vector<std::string>{"04-A2-2B-1C"});

    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
    // Looked at after the exit, when the bridge can send nothing more, so back() is its final
    // report.
    EXPECT_EQ(reports().back().at("reader"), false);
}

// Each way the window can fail to come up gives its own reason.
TEST_F(Headless, EachFailureOfThePanelWindowIsLoggedWithItsReason) {
    testing::TempDir elsewhere;
    const auto lonely = elsewhere.path() / "velnor-bridge-e2e";
    // The copy sits alone in a temporary directory, so a search beside the program finds no panel.
    std::filesystem::copy_file(VELNOR_E2E_BRIDGE, lonely);
    std::filesystem::permissions(lonely, std::filesystem::perms::owner_all);

    struct Case {
        std::string name;
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // Only the start of the reason is compared: the signal 6 entry has no closing bracket
        // because more text may follow the number.
        std::string reason;
    };
    // A display in the environment lets the fallback run the browser.
    testing::BrowserRecorder browser;
    auto unserved_wayland = browser.env();
    unserved_wayland["WAYLAND_DISPLAY"] = (elsewhere.path() / "no-compositor").string();
    const std::vector<Case> cases{
        {"tray mode without a display", VELNOR_E2E_BRIDGE, {"--tray"}, {}, "(no display)"},
        {"a Wayland display nobody serves",
         VELNOR_E2E_BRIDGE,
         {},
         unserved_wayland,
         "(the Wayland display in WAYLAND_DISPLAY could not be opened)"},
        {"Qt told to use X without one",
         VELNOR_E2E_BRIDGE,
         {},
         {{"QT_QPA_PLATFORM", "xcb"}},
         "(the panel program ended by signal 6"},
        {"no panel program beside the program nor where it is installed",
         lonely.string(),
         {},
         {},
         "(cannot find velnor-panel-e2e beside this program or in ../libexec/velnor)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->reset();
        testing::ChildProcess::Options options;
        options.argv.push_back(c.program);
        for (const auto& arg : c.args) options.argv.push_back(arg);
        options.env = c.env;
        options.env["HOME"] = home_.path().string();
        // Nothing here creates this socket, so the result does not depend on a pcscd running on
        // the machine.
        options.env["PCSCLITE_CSOCK_NAME"] = (home_.path() / "no-pcscd.comm").string();
        // The Wayland entry also sets WAYLAND_DISPLAY in env, and its expected reason needs that
        // set value to win over this list.
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        // Left alone when the entry sets it, or the xcb entry would lose the very setting it
        // tests.
        if (!c.env.count("QT_QPA_PLATFORM")) options.unset_env.push_back("QT_QPA_PLATFORM");
        testing::ChildProcess bridge(std::move(options));

        const auto line = bridge.wait_for_line("[Bridge] Native window failed", 30s);
        ASSERT_TRUE(line) << bridge.output();
        EXPECT_THAT(*line, StartsWith("[Bridge] Native window failed " + c.reason));
        EXPECT_THAT(*line, EndsWith("), opening browser..."));
        EXPECT_TRUE(bridge.wait_for_line("[Bridge] Started", 1s)) << "the bridge runs on";
        bridge.send_signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(15s), 0);
    }
}

}  // namespace
}  // namespace velnor
