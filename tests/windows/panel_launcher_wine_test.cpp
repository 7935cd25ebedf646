// The panel launcher on Windows with a stand-in companion (fake_panel.exe
// beside this test): the failure report, a bad end, a later start's raise
// and the program's close reaching it through the inherited handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/bridge.hpp"
#include "common/run_mode.hpp"
#include "panel_internal.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

class PanelLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        set_panel_program("fake_panel.exe");
        _putenv_s("VELNOR_FAKE_PANEL_MARKS", marks_.string().c_str());
    }
    std::optional<std::string> run(const char* mode) {
        _putenv_s("VELNOR_FAKE_PANEL", mode);
        return run_panel_window(bridge_, run_mode_);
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
    NFCBridge bridge_{Settings{}};
    RunMode run_mode_;
};

TEST_F(PanelLauncher, AWindowThatCannotComeUpSaysWhy) {
    EXPECT_EQ(run("fail"), "no display");
}

TEST_F(PanelLauncher, ABadEndIsNamed) {
    EXPECT_EQ(run("status7"), "the panel program ended with status 7");
}

TEST_F(PanelLauncher, AMissingCompanionIsNamed) {
    set_panel_program("no-such-panel.exe");
    const auto failure = run("window");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("cannot find no-such-panel.exe"), std::string::npos) << *failure;
}

TEST_F(PanelLauncher, AnotherStartRaisesTheWindow) {
    std::thread raiser =
        once_watching([this] { EXPECT_EQ(run_mode_.open_panel(), RunMode::OpenOutcome::Opened); });
    EXPECT_EQ(run("window"), std::nullopt);
    raiser.join();
    EXPECT_EQ(read_file(marks_), "watching\nraised\n");
}

TEST_F(PanelLauncher, QuitClosesTheWindow) {
    std::thread quitter = once_watching([this] { run_mode_.request_quit(); });
    EXPECT_EQ(run("window"), std::nullopt);
    quitter.join();
    EXPECT_EQ(read_file(marks_), "watching\nclosed\n");
}

}  // namespace
}  // namespace velnor
