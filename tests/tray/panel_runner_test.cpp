// The trays' panel runner against a recording host: one panel at a time
// (its own or the panel mode for want of a tray), raised when asked for
// again, and closed when the tray ends.
#include "panel_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

// Its panel "window" stays open until close() or a quit request.
class RecordingHost final : public TrayHost {
  public:
    // Both ways of showing a panel block until it closes, as show() does. The test goes on with
    // its next step meanwhile, so the runner has to make these calls on another thread.
    void open_panel() override { show("open"); }
    void run_gui_instead() override { show("instead"); }
    bool raise_panel() override {
        std::lock_guard lock(mutex_);
        events_.push_back("raise");
        // Tells the runner whether there was a window to raise.
        return open_;
    }
    void stop_bridge() override { record("stop"); }
    void request_quit() override {
        std::lock_guard lock(mutex_);
        events_.push_back("quit");
        // Releases show(); without this, a runner that waits for its panel while being destroyed
        // would hang.
        open_ = false;  // a quit closes the window
        changed_.notify_all();
    }
    bool quit_requested() override { return false; }
    void set_quit_handler(std::function<void()>) override {}
    void set_open_handler(std::function<void()>) override {}

    // Lets a case go on only once the panel is really open, so that the next step cannot overtake
    // the runner's thread.
    void wait_open() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }
    // Plays the user closing the window. It records no event, so a Close step adds nothing to the
    // expected lists.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void show(const char* event) {
        std::unique_lock lock(mutex_);
        events_.push_back(event);
        open_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so the raise, quit and close calls can get in while the
        // panel is open.
        changed_.wait(lock, [this] { return !open_; });
    }
    void record(const char* event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Guards open_ and events_, which the test's thread and the runner's calls both touch.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> events_;
};

TEST(PanelRunner, OnePanelAtATimeRaisedWhenAskedAgainAndClosedWithTheTray) {
    enum class Step { Open, Instead, WaitOpen, Close, WaitIdle, Destroy };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    using S = Step;
    // Each case lists its steps and the exact calls the host must see. In the first, the first
    // Open shows the panel and the second, finding it open, only raises it, hence "open", "raise".
    // In the fifth, Open raises the panel mode, while the second Instead adds no event because a
    // panel is already up.
    const Case cases[] = {
        {"opening while a panel is open raises it",
         {S::Open, S::WaitOpen, S::Open, S::Close, S::WaitIdle, S::Destroy},
         {"open", "raise"}},
        {"destroying the runner while a panel is open closes it",
         {S::Open, S::WaitOpen, S::Destroy},
         {"open", "quit"}},
        {"a closed panel opens again",
         {S::Open, S::WaitOpen, S::Close, S::WaitIdle, S::Open, S::WaitOpen, S::Destroy},
         {"open", "open", "quit"}},
        {"destroying an idle runner asks nothing", {S::Destroy}, {}},
        {"the panel mode for want of a tray is raised as its own panel is",
         {S::Instead, S::WaitOpen, S::Open, S::Instead, S::Close, S::WaitIdle, S::Destroy},
         {"instead", "raise"}},
        {"the panel mode for want of a tray ends with the tray",
         {S::Instead, S::WaitOpen, S::Destroy},
         {"instead", "quit"}},
        {"destroying after the panel closed asks nothing",
         {S::Open, S::WaitOpen, S::Close, S::WaitIdle, S::Destroy},
         {"open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        // The optional lets the Destroy step end the runner in mid-case, while the host, declared
        // before it, lives on to be asked for its events.
        std::optional<PanelRunner> runner(std::in_place, host);
        for (const Step step : c.steps) {
            switch (step) {
                case S::Open:
                    runner->open();
                    break;
                case S::Instead:
                    runner->run_gui_instead();
                    break;
                case S::WaitOpen:
                    host.wait_open();
                    break;
                case S::Close:
                    host.close();
                    break;
                // Close only wakes show(); the runner is idle a little later. Without this wait,
                // an Open that follows could still meet the old panel, and a Destroy could still
                // ask it to quit.
                case S::WaitIdle:
                    while (runner->busy()) std::this_thread::yield();
                    break;
                case S::Destroy:
                    runner.reset();  // returns only once its panel has ended
                    break;
            }
        }
        // The case lists all end with Destroy, so no panel is running and no further event can
        // arrive when they are compared.
        EXPECT_EQ(host.events(), c.events);
    }
}

}  // namespace
}  // namespace velnor
