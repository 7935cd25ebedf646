// NFCBridge: the bridge engine. Holds the bridge's state, obtains the token,
// runs the reader watcher and the scan request loop, and sends status reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bridge/exchange_conditions.hpp"
#include "common/callback_slot.hpp"
#include "reader/reader.hpp"
#include "reader/reader_watch.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

class NFCBridge {
  public:
    explicit NFCBridge(Settings settings, ConditionRules rules = {});
    // Ends and joins the threads as stop() does, without its report.
    ~NFCBridge();
    NFCBridge(const NFCBridge&) = delete;
    NFCBridge& operator=(const NFCBridge&) = delete;

    void start();
    // Wakes the loops and the registration retry from their waits, cancels
    // an idle poll, waits for what must not be lost (a watcher's pass under
    // way with its report, a scan being read or uploaded; each within its
    // own time-out), then sends the last report, and returns its exchange.
    // Once it has returned, no thread of the bridge runs. Callable more
    // than once and from any thread; each call reports. meanwhile, when
    // given, is the caller's own end: run on its thread with the last
    // report's exchange, while the bridge's threads end (their PC/SC wait
    // cancelled, their connections closed). It must not throw.
    HttpResult stop(const std::function<void(const HttpResult& last)>& meanwhile = {});
    // The stop that is to follow, begun from any thread at once (it takes
    // only the bridge's short locks): every wait ends, no pass begins, an
    // idle poll is cancelled, and the threads set out to end, while the
    // caller of stop() is still on its way to it. stop() does the rest.
    void begin_stop();

    // The loops run.
    bool is_running() const { return running; }
    // A registration that may pass is being retried in the background; the
    // loops start when it succeeds.
    bool is_retrying_registration() const { return retry_pending; }
    const Settings& settings() const { return settings_; }

    // Called with every change of is_running() or is_retrying_registration(),
    // and once stop() has begun: a waiter (the browser fallback) reads them
    // again then. Replaces the one before; set before start(), or never.
    void on_state_change(std::function<void()> handler);

  private:
    // The single passes and the flags, for tests and benches that drive the
    // bridge one pass at a time.
    friend class NFCBridgeTestPeer;

    // A registration retry's pause, moved at random by up to a fifth either
    // way, so that bridges started together after an outage do not retry in
    // step.
    static Seconds jittered_pause(Seconds pause, std::mt19937& random);

    // Thread bodies; each repeats one pass while running is true.
    void _reader_loop();
    void _poll_loop();
    // One pass of each loop, without the wait.
    void _reader_pass();
    void _poll_pass();

    void _trigger_scan();
    void _send_scan(const std::string& uid);
    HttpResult _report_status(std::optional<bool> connected = std::nullopt);

    // Registers again after a failure that may pass, with growing pauses,
    // until it succeeds (then starts as start() would), the service says
    // no, or stop() is called.
    void _register_loop();
    std::string reader_name() const;
    void set_reader_name(std::string name);
    // The watcher's wait between passes: until PC/SC says the reader list
    // changed (at most reader_watch_longest), or the check interval where
    // PC/SC cannot say.
    void wait_for_reader_change();
    // running, both loops, the first report and "Started"; nothing once
    // stop() has been called.
    void run_loops();
    // Waits on its own condition for pause or for stop(); false when stop() came.
    bool wait_unless_stopped(std::condition_variable& wake, Seconds pause);
    bool stopping() const;
    // The poll loop's own client, which stop() may cancel: uploads and
    // reports go through other clients, so they never are. The poll thread
    // gives it back as it ends after a stop.
    HttpClient& poll_client();
    // Marks the stop: running false, every wait woken, an idle poll
    // cancelled; nothing joined yet.
    void mark_stopped();
    // Every wait woken, the state handler told, an idle poll cancelled.
    void wake_for_stop();
    // Marks the stop, cancels the watcher's PC/SC wait and joins the
    // threads: stop() without its report.
    void end_threads();
    // Joins those that run, but not the calling thread.
    static void join_threads(std::initializer_list<std::thread*> threads);
    // A watcher's pass, or the handling of a poll's answer (a scan's read
    // and upload among it): begins only before the stop; stop() waits for
    // those under way before its report, which then is the last.
    bool begin_pass();
    void end_pass();
    void state_changed();
    // Logs once when a condition of the link to the service has held for a
    // while, and once when it ends; polls and reports both feed it.
    void note_exchange(const HttpResult& result);

    std::atomic<bool> running{false};
    std::atomic<bool> reader_connected{false};
    std::atomic<bool> is_scanning{false};
    std::atomic<bool> retry_pending{false};
    // Written in start() before any thread exists, or by the registration
    // retry under the report lock before the loops start.
    std::optional<std::string> token;

    const Settings settings_;
    std::mutex report_mutex_;  // held while a status report is built and sent
    // Orders run_loops() and stop(): the first report before any stop, and
    // no loop started after one.
    std::mutex lifecycle_mutex_;
    // Every wait of the bridge's threads ends when stop() comes. One
    // condition per thread: waiters that share one, each with its own
    // time-out, can wake one another.
    mutable std::mutex wake_mutex_;
    std::condition_variable register_wake_, reader_wake_, poll_wake_;
    bool stopped_ = false;      // guarded by wake_mutex_
    int passes_under_way_ = 0;  // guarded by wake_mutex_
    std::condition_variable pass_ended_;
    CallbackSlot state_handler_;  // what on_state_change() was given
    std::mutex poll_client_mutex_;
    std::unique_ptr<HttpClient> poll_client_;  // guarded by poll_client_mutex_
    std::mutex join_mutex_;                    // one stop() joins at a time
    std::thread register_thread_;
    std::thread reader_thread_;
    std::thread poll_thread_;
    std::mt19937 retry_random_{std::random_device{}()};  // the retry loop's alone
    // Conditions said once when they begin and once when they end.
    std::mutex conditions_mutex_;
    ExchangeConditions conditions_;  // guarded by conditions_mutex_
    std::atomic<bool> pcsc_unavailable_{false};
    ReaderWatch reader_watch_;
    bool reader_watch_missing_ = false;  // the watcher thread's alone
    mutable std::mutex reader_name_mutex_;
    std::string reader_name_;
};

}  // namespace velnor
