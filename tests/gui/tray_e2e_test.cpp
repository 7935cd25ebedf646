// Tray mode on a real X display with a tray host (trayer): the icon, its
// menu driven with real input events (xdotool), and the panel it opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "gui_fixture.hpp"
#include "rig/pcsc_rig.hpp"
#include "x11_probe.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::XWindow;
using velnor::testing::wait_until;

const char* const PANEL_PROGRAM = "velnor-panel-e2e";
// Qt names the tray's windows after the program's first word.
const char* const TRAY_INSTANCE = "velnor-bridge";

class Tray : public testing::GuiFixture {
  protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped()) return;
        probe_.emplace();
        // The tray host may still be starting.
        if (!wait_until([&] { return probe_->tray_owned(); }, 10s)) {
            GTEST_SKIP() << "no tray host on this display";
        }
    }

    void need_xdotool() {
        if (!testing::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    }

    std::optional<XWindow> find(const std::function<bool(const XWindow&)>& match) {
        for (const auto& window : probe_->windows()) {
            if (match(window)) return window;
        }
        return std::nullopt;
    }

    std::optional<XWindow> wait_for(const std::function<bool(const XWindow&)>& match,
                                    std::chrono::milliseconds timeout) {
        std::optional<XWindow> found;
        wait_until([&] { return (found = find(match)).has_value(); }, timeout);
        return found;
    }

    // The icon is ours once the tray host has taken its window in.
    std::optional<XWindow> wait_for_icon(std::chrono::milliseconds timeout = 20s) {
        return wait_for(
            [](const XWindow& w) {
                return w.instance == TRAY_INSTANCE && !w.parent_is_root && w.viewable &&
                       w.width > 1;
            },
            timeout);
    }

    std::optional<XWindow> wait_for_menu() {
        return wait_for(
            [](const XWindow& w) {
                return w.instance == TRAY_INSTANCE && w.parent_is_root && w.override_redirect &&
                       w.viewable && w.height > 20;
            },
            5s);
    }

    std::vector<XWindow> panel_windows() {
        std::vector<XWindow> found;
        for (const auto& w : probe_->windows()) {
            if (w.instance == PANEL_PROGRAM && w.parent_is_root && w.viewable && w.width >= 800) {
                found.push_back(w);
            }
        }
        return found;
    }

    static void click(const XWindow& window, int button, double at_height = 0.5) {
        const int x = window.x + window.width / 2;
        const int y = window.y + static_cast<int>(window.height * at_height);
        // No --sync: it waits for a motion that never comes when the
        // pointer is already there.
        ASSERT_TRUE(testing::xdotool(
            {"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}));
    }

    // Activates the icon ("Open Velnor") until a panel process runs: a click
    // that comes before the tray takes input is lost, and one more while the
    // panel starts only raises it.
    static std::vector<pid_t> open_from_icon(const XWindow& icon, pid_t program) {
        for (int second = 0; second < 60; ++second) {
            if (second % 5 == 0) click(icon, 1);
            const auto panels = testing::children_named(program, PANEL_PROGRAM);
            if (!panels.empty()) return panels;
            std::this_thread::sleep_for(1s);
        }
        return {};
    }

    // "Quit" is the menu's second and last entry.
    void quit_from_menu() {
        const auto icon = wait_for_icon();
        ASSERT_TRUE(icon);
        click(*icon, 3);
        const auto menu = wait_for_menu();
        ASSERT_TRUE(menu) << "the menu pops up";
        click(*menu, 1, 0.75);
    }

    std::optional<testing::XProbe> probe_;
};

TEST_F(Tray, IconShowsInTheTrayAndATermSignalEndsTheProgramWithOneLastReport) {
    auto bridge = start_on_display({"--tray"});
    ASSERT_TRUE(wait_for_icon()) << bridge->output();
    EXPECT_TRUE(testing::children_named(bridge->pid(), PANEL_PROGRAM).empty())
        << "the panel opens only when asked";
    EXPECT_EQ(count_requests("/management"), 0u);

    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 2u) << "the first report and the one from the final stop";
    EXPECT_EQ(sent.back().at("reader"), false);
}

TEST_F(Tray, QuitFromTheMenuStopsTheBridgeAndTheProgramStopsItAgain) {
    need_xdotool();
    auto bridge = start_on_display({"--tray"});
    ASSERT_TRUE(wait_for_icon()) << bridge->output();
    quit_from_menu();
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].at("reader"), false);
    EXPECT_EQ(sent[2].at("reader"), false);
}

// The icon in the tray with its menu open, kept as the screenshot README shows.
TEST_F(Tray, IconAndItsMenuAsTheUserSeesThem) {
    need_xdotool();
    auto bridge = start_on_display({"--tray"});
    const auto icon = wait_for_icon();
    ASSERT_TRUE(icon) << bridge->output();
    // The ring's blue shows in the tray, once the icon is drawn.
    const bool blue = wait_until(
        [&] {
            for (int x = 0; x < icon->width; ++x) {
                for (int y = 0; y < icon->height; ++y) {
                    if (probe_->pixel(icon->id, x, y) == 0x4f8ef7u) return true;
                }
            }
            return false;
        },
        20s);
    EXPECT_TRUE(blue) << "the drawn icon shows";
    EXPECT_TRUE(probe_->screenshot(testing::screenshot_dir() / "tray-icon.png",
                                   std::max(0, icon->x - 48), std::max(0, icon->y - 4),
                                   icon->width + 96, icon->height + 8));

    click(*icon, 3);
    const auto menu = wait_for_menu();
    ASSERT_TRUE(menu) << "the menu pops up";
    const int left = std::max(0, std::min(icon->x, menu->x) - 16);
    const int top = std::max(0, std::min(icon->y, menu->y) - 8);
    const int right = std::max(icon->x + icon->width, menu->x + menu->width) + 16;
    const int bottom = std::max(icon->y + icon->height, menu->y + menu->height) + 8;
    EXPECT_TRUE(probe_->wait_settled(menu->x, menu->y, menu->width, menu->height, 10s))
        << "the menu is drawn";
    const auto path = testing::screenshot_dir() / "tray-menu.png";
    EXPECT_TRUE(probe_->screenshot(path, left, top, right - left, bottom - top));

    click(*menu, 1, 0.75);  // "Quit"
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
}

TEST_F(Tray, OpenVelnorShowsOnePanelAtATimeAndTheTrayStaysUsable) {
    need_xdotool();
    auto bridge = start_on_display({"--tray"});
    const auto icon = wait_for_icon();
    ASSERT_TRUE(icon) << bridge->output();

    const auto first = open_from_icon(*icon, bridge->pid());  // runs "Open Velnor"
    ASSERT_EQ(first.size(), 1u) << bridge->output();
    ASSERT_TRUE(wait_for_report("hook", 1, 90s)) << bridge->output();
    EXPECT_EQ(testing::text(wait_for_report("hook")->data["type"]), "object");

    click(*icon, 1);  // while it is open: no second window
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(testing::children_named(bridge->pid(), PANEL_PROGRAM), first);
    EXPECT_EQ(count_requests("/management"), 1u);

    // Closing the window, as its close button does, returns to the tray.
    const auto windows = panel_windows();
    ASSERT_EQ(windows.size(), 1u);
    probe_->close(windows.front().id);
    ASSERT_TRUE(wait_until([&] { return testing::process_gone(first.front()); }, 15s));
    EXPECT_FALSE(bridge->wait_exit(1s)) << "the program runs on in the tray";
    EXPECT_TRUE(wait_for_icon(2s));

    const auto second = open_from_icon(*icon, bridge->pid());  // a fresh window
    ASSERT_EQ(second.size(), 1u) << bridge->output();
    ASSERT_TRUE(wait_for_report("hook", 2, 90s)) << bridge->output();
    EXPECT_NE(second, first);

    // Quit while the panel is open ends both.
    quit_from_menu();
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    EXPECT_TRUE(wait_until([&] { return testing::process_gone(second.front()); }, 10s));
    EXPECT_EQ(reports().size(), 3u);
}

TEST_F(Tray, ALaterStartOpensThePanelOfTheRunningBridgeAndEnds) {
    auto first = start_on_display({"--tray"});
    ASSERT_TRUE(wait_for_icon()) << first->output();

    auto second = start_on_display();
    EXPECT_EQ(second->wait_exit(15s), 0) << second->output();
    EXPECT_THAT(
        second->output(),
        HasSubstr("[Bridge] Velnor is already running for this user; its panel opens there"));
    ASSERT_TRUE(wait_for_report("hook", 1)) << first->output();
    const auto panel = testing::children_named(first->pid(), PANEL_PROGRAM);
    ASSERT_EQ(panel.size(), 1u);

    // With the window open, the next start brings it to the front instead.
    auto third = start_on_display({"--tray"});
    EXPECT_EQ(third->wait_exit(15s), 0) << third->output();
    EXPECT_THAT(third->output(), HasSubstr("its panel opens there"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(testing::children_named(first->pid(), PANEL_PROGRAM), panel)
        << "the same window, still running";
    EXPECT_EQ(count_requests("/management"), 1u);
    EXPECT_EQ(count_requests("/api/bridge/register"), 1u) << "only the first one registered";

    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(15s), 0);
}

TEST_F(Tray, WithoutATrayHostTheProgramShowsThePanelInstead) {
    testing::PrivateDisplay display(false);
    auto bridge = start_bridge({"--tray"}, {{"DISPLAY", display.name()}});
    ASSERT_TRUE(wait_for_report("hook", 1)) << bridge->output();
    EXPECT_THAT(bridge->output(), Not(HasSubstr("Native window failed")));
    EXPECT_EQ(bridge->count_lines("[Bridge] No system tray available, opening the panel window"),
              1u);
    // As in the default mode, closing the window ends the program.
    testing::XProbe probe(display.name());
    for (const auto& w : probe.windows()) {
        if (w.instance == PANEL_PROGRAM && w.parent_is_root && w.viewable) probe.close(w.id);
    }
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    EXPECT_EQ(reports().back().at("reader"), false);
}

// Whether the icon is docked in a tray on that display.
bool docked(testing::XProbe& probe) {
    for (const auto& w : probe.windows()) {
        if (w.instance == TRAY_INSTANCE && !w.parent_is_root && w.viewable) return true;
    }
    return false;
}

TEST_F(Tray, TrayThatGoesAwayForGoodLeadsToThePanel) {
    testing::PrivateDisplay display(true);
    auto bridge = start_bridge({"--tray"}, {{"DISPLAY", display.name()}});
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s));
    testing::XProbe probe(display.name());
    ASSERT_TRUE(wait_until([&] { return docked(probe); }, 20s)) << "the icon is docked first";
    EXPECT_EQ(count_requests("/management"), 0u);

    display.end_tray_host();
    ASSERT_TRUE(wait_for_report("hook", 1, 30s)) << bridge->output();
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
}

// The tray announces itself when it comes up: the icon docks whether the
// program still waited for a tray or had opened the panel for want of one.
TEST_F(Tray, ATrayThatComesUpAfterTheProgramGetsTheIcon) {
    testing::PrivateDisplay display(false);
    auto bridge = start_bridge({"--tray"}, {{"DISPLAY", display.name()}});
    testing::XProbe probe(display.name());
    // Qt's first window: the program is on the display, looking for a tray.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& w : probe.windows()) {
                if (w.name == std::string("Qt Selection Owner for ") + TRAY_INSTANCE) return true;
            }
            return false;
        },
        20s))
        << bridge->output();
    display.start_tray_host();
    EXPECT_TRUE(wait_until([&] { return docked(probe); }, 30s)) << bridge->output();
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
}

// A desktop panel that restarts: the icon docks in the new tray and stays
// there past the grace time, without the panel mode.
TEST_F(Tray, ATrayThatComesBackWithinTheGraceTimeKeepsTheIcon) {
    if (auto why = testing::PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
    testing::PcscRig rig;  // its reader keeps the scan polls going, the test's clock
    rig.start();
    testing::PrivateDisplay display(true);
    auto bridge = start_bridge({"--tray"}, {{"DISPLAY", display.name()}});
    testing::XProbe probe(display.name());
    ASSERT_TRUE(wait_until([&] { return docked(probe); }, 30s)) << bridge->output();

    display.end_tray_host();
    ASSERT_TRUE(wait_until([&] { return !docked(probe); }, 10s));
    display.start_tray_host();
    EXPECT_TRUE(wait_until([&] { return docked(probe); }, 30s)) << bridge->output();
    ASSERT_TRUE(wait_past_tray_grace_time()) << bridge->output();
    EXPECT_TRUE(docked(probe));
    EXPECT_EQ(bridge->count_lines("[Bridge] No system tray available"), 0u) << bridge->output();
    EXPECT_EQ(count_requests("/management"), 0u);

    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0);
}

}  // namespace
}  // namespace velnor
