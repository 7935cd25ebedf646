// The panel launcher with a stand-in companion (fake_panel beside this
// test): the failure report, a bad end, a later start's raise and the
// program's close reaching it through the link (signals on POSIX, inherited
// handles on Windows).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/run_mode.hpp"
#include "panel_internal.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

#ifdef _WIN32
constexpr const char* FAKE_PANEL = "fake_panel.exe";
#else
constexpr const char* FAKE_PANEL = "fake_panel";
#endif

class PanelLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        set_panel_program(FAKE_PANEL);
        set_variable("VELNOR_FAKE_PANEL_MARKS", marks_.string());
    }
    Outcome run(const char* mode) {
        set_variable("VELNOR_FAKE_PANEL", mode);
        return run_panel_window(run_mode_);
    }
    // Waits until the companion listens, then does what is asked.
    std::thread once_watching(std::function<void()> action) {
        return std::thread([this, action = std::move(action)] {
            for (int i = 0; i < 300 && read_file(marks_) != "watching\n"; ++i)
                std::this_thread::sleep_for(50ms);
            action();
        });
    }

    TempDir dir_;
    std::filesystem::path marks_ = dir_.path() / "marks";
    RunMode run_mode_;
};

TEST_F(PanelLauncher, AWindowThatCannotComeUpSaysWhy) {
    const Outcome failed = run("fail");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.reason(), "no display");
}

TEST_F(PanelLauncher, ABadEndIsNamed) {
    const Outcome failed = run("status7");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.reason(), "the panel program ended with status 7");
}

// How the companion ended decides; what it wrote is only the reason.
TEST_F(PanelLauncher, TheEndDecidesAndTheReportIsOnlyTheReason) {
    struct Case {
        const char* mode;
        bool ok;
        std::string reason;
    };
    const Case cases[] = {
        {"said0", true, ""},
        {"said7", false, "the panel program ended with status 7: half way"},
        {"silent3", false, "the panel program ended with status 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Outcome outcome = run(c.mode);
        EXPECT_EQ(outcome.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(outcome.reason(), c.reason);
        }
    }
}

TEST_F(PanelLauncher, AMissingCompanionIsNamed) {
    set_panel_program("no-such-panel.exe");
    const Outcome failed = run("window");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.reason().find("cannot find no-such-panel.exe"), std::string::npos)
        << failed.reason();
}

TEST_F(PanelLauncher, AnotherStartRaisesTheWindow) {
    std::thread raiser = once_watching([this] {
        // The launcher takes the window's word on its next look.
        bool opened = false;
        for (int i = 0; i < 750 && !opened; ++i) {
            opened = run_mode_.open_panel() == RunMode::OpenOutcome::Opened;
            if (!opened) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(opened);
    });
    EXPECT_TRUE(run("window").ok());
    raiser.join();
    EXPECT_EQ(read_file(marks_), "watching\nraised\n");
}

// A companion whose window has not come up (it may never, as without a
// display): another start is not told that the panel opens.
TEST_F(PanelLauncher, AWindowNotShownYetIsNotRaisedForAnotherStart) {
    std::thread starter = once_watching([this] {
        EXPECT_EQ(run_mode_.open_panel(), RunMode::OpenOutcome::Refused);
        run_mode_.request_quit();
    });
    EXPECT_TRUE(run("unshown").ok());
    starter.join();
    EXPECT_EQ(read_file(marks_), "watching\nclosed\n");
}

TEST_F(PanelLauncher, QuitClosesTheWindow) {
    std::thread quitter = once_watching([this] { run_mode_.request_quit(); });
    EXPECT_TRUE(run("window").ok());
    quitter.join();
    EXPECT_EQ(read_file(marks_), "watching\nclosed\n");
}

}  // namespace
}  // namespace velnor
