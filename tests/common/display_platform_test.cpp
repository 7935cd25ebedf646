// The display platform the Qt parts start with, and the reason given when
// none could be used.
#include "common/display_platform.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace velnor {
namespace {

TEST(DisplayPlatform, ChoiceAndReasonForEachEnvironment) {
    // Shared by two cases: alone where Wayland is the one display named, and after "and" where an
    // X display failed as well.
    const std::string no_plugin =
        "WAYLAND_DISPLAY is set but Qt's Wayland platform plugin is missing; install qt6-wayland";
    // No platform means that the user's QT_QPA_PLATFORM stands and nothing is to be chosen over
    // it.
    struct Case {
        const char* name;
        DisplayEnvironment environment;
        std::optional<std::string> platform;
        std::string reason;  // once Qt landed on offscreen
    };
    // Without a platform set, the choice is a list that Qt tries from left to right: xcb, then
    // wayland, then offscreen as the last resort. Wayland enters it when both its display and its
    // plugin are there, so X11 and Wayland without the plugin give "xcb;offscreen", and the reason
    // then has to explain both halves.
    const Case cases[] = {
        {"nothing at all", {}, "offscreen", "no display"},
        {"nothing, though the plugin is there",
         {.wayland_plugin = true},
         "offscreen",
         "no display"},
        {"X11", {.x11 = true}, "xcb;offscreen", "the X display in DISPLAY could not be opened"},
        {"Wayland without Xwayland",
         {.wayland = true, .wayland_plugin = true},
         "wayland;offscreen",
         "the Wayland display in WAYLAND_DISPLAY could not be opened"},
        {"Wayland without the plugin", {.wayland = true}, "offscreen", no_plugin},
        {"Wayland with Xwayland",
         {.x11 = true, .wayland = true, .wayland_plugin = true},
         "xcb;wayland;offscreen",
         "neither the X display in DISPLAY nor the Wayland display in WAYLAND_DISPLAY could be "
         "opened"},
        {"Wayland with Xwayland, no plugin",
         {.x11 = true, .wayland = true},
         "xcb;offscreen",
         "the X display in DISPLAY could not be opened, and " + no_plugin},
        {"the user's platform",
         {.qt_platform = "wayland", .x11 = true},
         std::nullopt,
         "QT_QPA_PLATFORM gave Qt no display"},
        {"the user's offscreen",
         {.qt_platform = "offscreen", .x11 = true},
         std::nullopt,
         "QT_QPA_PLATFORM gave Qt no display"},
        // The companion is started with QT_QPA_PLATFORM as chosen here, and
        // finds it set when it gives the reason.
        {"the choice made here, seen afterwards",
         {.qt_platform = "wayland;offscreen", .wayland = true, .wayland_plugin = true},
         std::nullopt,
         "the Wayland display in WAYLAND_DISPLAY could not be opened"},
        {"the choice made here without a display, seen afterwards",
         {.qt_platform = "offscreen"},
         std::nullopt,
         "no display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions get the same environment, so the reason must be found from the variables
        // alone, without being told which platform was chosen.
        EXPECT_EQ(qt_platform_for(c.environment), c.platform);
        EXPECT_EQ(missing_display_reason(c.environment), c.reason);
    }
}

// Sets or removes environment variables for one test, and puts them back.
class Environment {
  public:
    // The old value is kept before the write; the other way round, the test's own value would be
    // put back at the end.
    void set(const char* name, const std::string& value) {
        keep(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        keep(name);
        ::unsetenv(name);
    }
    // A variable that was absent is removed again and not set to an empty text, since the two can
    // mean different things to the code that reads them.
    ~Environment() {
        for (auto& [name, value] : kept_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

  private:
    // Keeps the value from before the first change. The loop below sets QT_PLUGIN_PATH five times,
    // and a later call must not replace the real old value with one of the test's.
    void keep(const char* name) {
        for (const auto& [kept, value] : kept_)
            if (kept == name) return;
        const char* value = std::getenv(name);
        // Copied into a string at once, because the pointer from getenv may not survive the next
        // setenv. A null becomes nullopt, which records that the variable was absent.
        kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST(DisplayPlatform, TheWaylandPluginIsLookedForWhereQtLooks) {
    testing::TempDir dir;
    // Makes a plugin directory with its platforms/ inside and returns the inner one, where the
    // plugin files belong. Callers that need the outer directory take its parent.
    const auto plugins = [&](const char* name) {
        const auto platforms = dir.path() / name / "platforms";
        std::filesystem::create_directories(platforms);
        return platforms;
    };
    const auto qt_own = plugins("qt");
    const auto by_plugin_path = plugins("by-plugin-path");
    const auto by_platform_path = plugins("by-platform-path");
    // The outer directory, as Qt's own plugin directory and QT_PLUGIN_PATH are given. Its
    // platforms/ holds nothing; the plugin file written beside that directory must not count.
    const auto empty = plugins("empty").parent_path().string();
    testing::write_file(qt_own / "libqwayland-egl.so", "");
    // Another file name than the two egl ones, so the search has to accept more than one Wayland
    // plugin.
    testing::write_file(by_plugin_path / "libqwayland-generic.so", "");
    testing::write_file(by_platform_path / "libqwayland-egl.so", "");
    testing::write_file(dir.path() / "empty" / "libqwayland-egl.so", "");  // not in platforms/

    Environment environment;
    environment.set("QT_QPA_PLATFORM", "");
    environment.set("DISPLAY", "");
    environment.set("WAYLAND_DISPLAY", "wayland-7");
    struct Case {
        const char* name;
        std::string qt_plugins_dir, plugin_path, platform_path;
        bool found;
    };
    // The two variables name different levels: an entry of QT_PLUGIN_PATH is a directory that
    // contains platforms/, while QT_QPA_PLATFORM_PLUGIN_PATH is the directory of the platform
    // plugins itself. The third case puts a directory without the plugin first, so the search must
    // go on past the colon.
    const Case cases[] = {
        {"Qt's own directory", dir.path() / "qt", "", "", true},
        {"none anywhere", empty, "", "", false},
        {"QT_PLUGIN_PATH, second entry", empty,
         empty + ":" + (dir.path() / "by-plugin-path").string(), "", true},
        {"QT_QPA_PLATFORM_PLUGIN_PATH", empty, "", by_platform_path, true},
        {"no Qt directory known", "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set in every round, so that a path from the case before cannot make the next
        // one find the plugin.
        environment.set("QT_PLUGIN_PATH", c.plugin_path);
        environment.set("QT_QPA_PLATFORM_PLUGIN_PATH", c.platform_path);
        const DisplayEnvironment found = display_environment_of_process(c.qt_plugins_dir);
        EXPECT_TRUE(found.wayland);
        EXPECT_FALSE(found.x11) << "an empty DISPLAY names none";
        EXPECT_EQ(found.qt_platform, "");
        EXPECT_EQ(found.wayland_plugin, c.found);
    }

    // The other way round: an X display alone, and a platform already chosen that must be passed
    // on unchanged.
    environment.set("DISPLAY", ":3");
    environment.unset("WAYLAND_DISPLAY");
    environment.set("QT_QPA_PLATFORM", "xcb");
    const DisplayEnvironment x11 = display_environment_of_process(dir.path() / "qt");
    EXPECT_TRUE(x11.x11);
    EXPECT_FALSE(x11.wayland);
    EXPECT_EQ(x11.qt_platform, "xcb");
}

}  // namespace
}  // namespace velnor
