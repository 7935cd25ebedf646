// The panel launcher on Windows with a stand-in companion (fake_panel.exe
// beside this test): the failure report, a bad end, a later start's raise
// and the program's close reaching it through the inherited handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/bridge.hpp"
#include "common/quit.hpp"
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
    Outcome run(const char* mode) {
        _putenv_s("VELNOR_FAKE_PANEL", mode);
        return run_panel_window(bridge_);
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

TEST_F(PanelLauncher, AMissingCompanionIsNamed) {
    set_panel_program("no-such-panel.exe");
    const Outcome failed = run("window");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.reason().find("cannot find no-such-panel.exe"), std::string::npos)
        << failed.reason();
}

TEST_F(PanelLauncher, AnotherStartRaisesTheWindow) {
    std::thread raiser = once_watching([] { EXPECT_TRUE(request_open_panel()); });
    EXPECT_TRUE(run("window").ok());
    raiser.join();
    EXPECT_EQ(read_file(marks_), "watching\nraised\n");
}

// Run in a process of its own: the quit request is the process's, for good.
TEST_F(PanelLauncher, QuitClosesTheWindow) {
    std::thread quitter = once_watching([] { request_quit(); });
    EXPECT_TRUE(run("window").ok());
    quitter.join();
    EXPECT_EQ(read_file(marks_), "watching\nclosed\n");
}

}  // namespace
}  // namespace velnor
