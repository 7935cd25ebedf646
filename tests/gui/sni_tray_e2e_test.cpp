// Tray mode with a real StatusNotifierItem host (lxqt-panel's statusnotifier
// plugin) on a session bus of the test's own and an Xvfb without an XEmbed
// tray, driven over D-Bus as the host drives it: the item's properties and
// menu, Activate, the menu's "Quit", and a host that comes up after the bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>

#include "gui_fixture.hpp"
#include "rig/pcsc_rig.hpp"
#include "x11_probe.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using velnor::testing::wait_until;

const char* const HOST_PROGRAM = "/usr/bin/lxqt-panel";
const char* const PANEL_PROGRAM = "velnor-panel-e2e";
const char* const FALLBACK_LINE =
    "[Bridge] No system tray available, opening the panel window instead";

// A session bus, as dbus-run-session starts one: the daemon prints its
// address once it listens.
class SessionBus {
  public:
    SessionBus()
        : daemon_(
              {.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}}) {
        if (!wait_until([&] { return !daemon_.lines().empty(); }, 10s)) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        address_ = daemon_.lines().front();
    }
    const std::string& address() const { return address_; }

  private:
    ChildProcess daemon_;
    std::string address_;
};

// The D-Bus address of a StatusNotifierItem: its bus name and object path.
struct ItemAddress {
    std::string service;
    std::string path;
};

class SniTray : public testing::GuiFixture {
  protected:
    void SetUp() override {
        for (const char* tool : {HOST_PROGRAM, "/usr/bin/dbus-daemon", "/usr/bin/gdbus"}) {
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        display_host_.emplace(false);
        bus_.emplace();
        set_up_on(display_host_->name());
    }

    std::map<std::string, std::string> bus_env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    }

    std::unique_ptr<ChildProcess> start_tray_bridge() {
        return start_on_display({"--tray"}, bus_env());
    }

    // The desktop's panel with only its StatusNotifierItem host in it.
    void start_host() {
        const auto config = host_home_.path() / "config";
        std::filesystem::create_directories(config / "lxqt");
        std::ofstream(config / "lxqt" / "panel.conf") << "[General]\npanels=panel1\n\n"
                                                         "[panel1]\nplugins=statusnotifier\n"
                                                         "position=Top\n\n"
                                                         "[statusnotifier]\ntype=statusnotifier\n";
        auto env = bus_env();
        env["DISPLAY"] = display_host_->name();
        env["HOME"] = host_home_.path().string();
        env["XDG_CONFIG_HOME"] = config.string();
        env["QT_QPA_PLATFORM"] = "xcb";
        host_ = std::make_unique<ChildProcess>(
            ChildProcess::Options{.argv = {HOST_PROGRAM}, .env = env, .capture_stderr = true});
    }

    // The desktop's panel quits, and with it the watcher it holds.
    void end_host() {
        host_->send_signal(SIGTERM);
        ASSERT_TRUE(host_->wait_exit(15s).has_value()) << host_->output();
    }

    // gdbus's answer (GVariant text), or none when the call failed.
    std::optional<std::string> call(const std::string& service, const std::string& path,
                                    const std::string& method,
                                    const std::vector<std::string>& arguments = {}) {
        ChildProcess::Options options{
            .argv = {"/usr/bin/gdbus", "call", "--session", "--timeout", "10", "--dest", service,
                     "--object-path", path, "--method", method},
            .env = bus_env(),
            .capture_stderr = true};
        options.argv.push_back("--");  // "-1" is an argument, not an option
        for (const auto& argument : arguments) options.argv.push_back(argument);
        ChildProcess gdbus(std::move(options));
        if (gdbus.wait_exit(20s) != 0) return std::nullopt;
        return gdbus.output();
    }

    std::optional<std::string> property(const ItemAddress& item, const std::string& name) {
        return call(item.service, item.path, "org.freedesktop.DBus.Properties.Get",
                    {"org.kde.StatusNotifierItem", name});
    }

    // The items the watcher holds, as "service/path" or "service".
    std::vector<std::string> registered_items() {
        const auto answer =
            call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "org.freedesktop.DBus.Properties.Get",
                 {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
        std::vector<std::string> items;
        if (!answer) return items;
        static const std::regex quoted("'([^']+)'");
        for (std::sregex_iterator it(answer->begin(), answer->end(), quoted), end; it != end;
             ++it) {
            items.push_back((*it)[1]);
        }
        return items;
    }

    // The bridge's item once the watcher holds one; the host may still be starting.
    std::optional<ItemAddress> wait_for_item(std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> items;
        if (!wait_until([&] { return !(items = registered_items()).empty(); }, timeout)) {
            return std::nullopt;
        }
        const std::string& item = items.front();
        const auto slash = item.find('/');
        if (slash == std::string::npos) return ItemAddress{item, "/StatusNotifierItem"};
        return ItemAddress{item.substr(0, slash), item.substr(slash)};
    }

    // Whether the process holds a connection to the bus.
    bool on_bus(pid_t pid) {
        const auto names =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
        if (!names) return false;
        static const std::regex unique("'(:[0-9.]+)'");
        for (std::sregex_iterator it(names->begin(), names->end(), unique), end; it != end; ++it) {
            const auto owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID", {(*it)[1]});
            if (owner && *owner == "(uint32 " + std::to_string(pid) + ",)\n") return true;
        }
        return false;
    }

    struct MenuEntry {
        int id;
        std::string label;
    };
    // The item's menu (com.canonical.dbusmenu GetLayout), in order.
    std::vector<MenuEntry> menu(const ItemAddress& item) {
        const auto menu_path = property(item, "Menu");
        std::smatch found;
        if (!menu_path || !std::regex_search(*menu_path, found, std::regex("'(/[^']*)'"))) {
            return {};
        }
        menu_path_ = found[1];
        const auto layout =
            call(item.service, menu_path_, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
        std::vector<MenuEntry> entries;
        if (!layout) return entries;
        static const std::regex entry(R"(\((\d+), \{[^{}]*'label': <'([^']*)'>)");
        for (std::sregex_iterator it(layout->begin(), layout->end(), entry), end; it != end; ++it) {
            entries.push_back({std::stoi((*it)[1]), (*it)[2]});
        }
        return entries;
    }

    // Chooses the entry as the host does when it is clicked.
    bool click(const ItemAddress& item, const std::string& label) {
        for (const auto& entry : menu(item)) {
            if (entry.label != label) continue;
            return call(item.service, menu_path_, "com.canonical.dbusmenu.Event",
                        {std::to_string(entry.id), "clicked", "<0>", "0"})
                .has_value();
        }
        return false;
    }

    std::optional<testing::PrivateDisplay> display_host_;
    std::optional<SessionBus> bus_;
    testing::TempDir host_home_;
    std::unique_ptr<ChildProcess> host_;
    std::string menu_path_;
};

TEST_F(SniTray, TheItemShowsTitleIconAndMenuActivateOpensThePanelAndQuitEndsTheProgram) {
    start_host();
    auto bridge = start_tray_bridge();
    const auto item = wait_for_item();
    ASSERT_TRUE(item) << bridge->output() << host_->output();

    EXPECT_EQ(property(*item, "Id"), "(<'Velnor'>,)\n");
    EXPECT_EQ(property(*item, "Title"), "(<'Velnor'>,)\n");
    EXPECT_THAT(property(*item, "ToolTip").value_or(""), HasSubstr("'Velnor'"));
    // A click runs Activate, the default entry, rather than popping up the menu.
    EXPECT_EQ(property(*item, "ItemIsMenu"), "(<false>,)\n");
    // The drawn 64 x 64 image (ARGB, big-endian): transparent at its corner,
    // the ring's opaque blue further in.
    const auto pixmap = property(*item, "IconPixmap").value_or("");
    EXPECT_THAT(pixmap, HasSubstr("(64, 64, [byte 0x00, 0x00, 0x00, 0x00,"));
    EXPECT_THAT(pixmap, HasSubstr("0xff, 0x4f, 0x8e, 0xf7"));
    std::vector<std::string> labels;
    for (const auto& entry : menu(*item)) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Velnor", "Quit"}));
    EXPECT_EQ(count_requests("/management"), 0u) << "the panel opens only when asked";

    // A click on the icon: the host calls Activate, which is "Open Velnor".
    ASSERT_TRUE(call(item->service, item->path, "org.kde.StatusNotifierItem.Activate", {"0", "0"}));
    ASSERT_TRUE(wait_for_report("hook", 1, 90s)) << bridge->output();
    EXPECT_EQ(testing::children_named(bridge->pid(), PANEL_PROGRAM).size(), 1u);

    // "Quit" while the panel is open ends both, after the last report.
    ASSERT_TRUE(click(*item, "Quit"));
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 3u) << "the first report, the one from Quit and the final stop's";
    EXPECT_EQ(sent[1].at("reader"), false);
    EXPECT_EQ(sent[2].at("reader"), false);
    EXPECT_EQ(bridge->count_lines(FALLBACK_LINE), 0u);
}

TEST_F(SniTray, AHostThatComesUpTwoSecondsAfterTheBridgeGetsTheItem) {
    auto bridge = start_tray_bridge();
    // On the bus means it has begun to look for a tray.
    ASSERT_TRUE(wait_until([&] { return on_bus(bridge->pid()); }, 30s)) << bridge->output();
    std::this_thread::sleep_for(2s);  // the desktop's panel comes later, as at a login
    start_host();
    const auto item = wait_for_item();
    ASSERT_TRUE(item) << bridge->output() << host_->output();
    EXPECT_THAT(property(*item, "Title").value_or(""), HasSubstr("'Velnor'"));

    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    EXPECT_EQ(reports().back().at("reader"), false);
}

TEST_F(SniTray, AHostThatComesUpAfterThePanelOpenedForWantOfATrayGetsTheItem) {
    auto bridge = start_tray_bridge();
    ASSERT_TRUE(wait_for_report("hook", 1, 90s)) << bridge->output();
    EXPECT_EQ(bridge->count_lines(FALLBACK_LINE), 1u);

    start_host();
    const auto item = wait_for_item();
    ASSERT_TRUE(item) << bridge->output() << host_->output();

    // Closing the window, as its close button does, now returns to the tray.
    const auto panel = testing::children_named(bridge->pid(), PANEL_PROGRAM);
    ASSERT_EQ(panel.size(), 1u);
    testing::XProbe probe(display_host_->name());
    for (const auto& window : probe.windows()) {
        if (window.instance == PANEL_PROGRAM && window.parent_is_root && window.viewable) {
            probe.close(window.id);
        }
    }
    ASSERT_TRUE(wait_until([&] { return testing::process_gone(panel.front()); }, 15s));
    EXPECT_FALSE(bridge->wait_exit(1s)) << "the program runs on in the tray";
    EXPECT_EQ(registered_items().size(), 1u);

    ASSERT_TRUE(click(*item, "Quit"));
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().at("reader"), false);
}

TEST_F(SniTray, AHostThatGoesAwayForGoodLeadsToThePanel) {
    start_host();
    auto bridge = start_tray_bridge();
    ASSERT_TRUE(wait_for_item()) << bridge->output() << host_->output();
    EXPECT_EQ(count_requests("/management"), 0u);

    end_host();
    ASSERT_TRUE(wait_for_report("hook", 1, 60s)) << bridge->output();
    EXPECT_EQ(bridge->count_lines(FALLBACK_LINE), 1u);
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
}

// A desktop panel that restarts: Qt registers the item with the new
// watcher, and the program stays in the tray past the grace time.
TEST_F(SniTray, AHostThatComesBackWithinTheGraceTimeKeepsTheItem) {
    if (auto why = testing::PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
    testing::PcscRig rig;  // its reader keeps the scan polls going, the test's clock
    rig.start();
    start_host();
    auto bridge = start_tray_bridge();
    ASSERT_TRUE(wait_for_item()) << bridge->output() << host_->output();

    end_host();
    start_host();
    const auto item = wait_for_item();
    ASSERT_TRUE(item) << bridge->output() << host_->output();
    ASSERT_TRUE(wait_past_tray_grace_time()) << bridge->output();
    EXPECT_EQ(registered_items().size(), 1u);
    EXPECT_EQ(bridge->count_lines(FALLBACK_LINE), 0u) << bridge->output();
    EXPECT_EQ(count_requests("/management"), 0u);

    // The item still answers for the program: its "Quit" ends it.
    ASSERT_TRUE(click(*item, "Quit"));
    EXPECT_EQ(bridge->wait_exit(15s), 0) << bridge->output();
}

}  // namespace
}  // namespace velnor
