// NFCBridge: the bridge engine. Holds the bridge's state, obtains the token,
// runs the reader watcher and the scan request loop, and sends status reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "bridge/exchange_conditions.hpp"
#include "reader/reader.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

// A registration retry's pause, moved at random by up to a fifth either way,
// so that bridges started together after an outage do not retry in step.
Seconds jittered_pause(Seconds pause, std::mt19937& random);

class NFCBridge {
  public:
    std::atomic<bool> running{false};
    std::atomic<bool> reader_connected{false};
    std::atomic<bool> is_scanning{false};
    // A registration that may pass is being retried in the background.
    std::atomic<bool> retry_pending{false};
    // Written in start() before any thread exists, or by the registration
    // retry under the report lock before the loops start.
    std::optional<std::string> token;

    explicit NFCBridge(Settings settings, ConditionRules rules = {});
    NFCBridge(const NFCBridge&) = delete;
    NFCBridge& operator=(const NFCBridge&) = delete;

    void start();
    // The last status report's exchange.
    HttpResult stop();

    // Thread bodies; each repeats one pass while running is true.
    void _reader_loop();
    void _poll_loop();
    // One pass of each loop, without the sleep.
    void _reader_pass();
    void _poll_pass();

    void _trigger_scan();
    void _send_scan(const std::string& uid);
    HttpResult _report_status(std::optional<bool> connected = std::nullopt);

    std::optional<std::string> read_uid_sync(double timeout_seconds = 15.0) const;

    std::string reader_name() const;
    const Settings& settings() const { return settings_; }

  private:
    // Registers again after a failure that may pass, with growing pauses,
    // until it succeeds (then starts as start() would), the service says
    // no, or stop() is called.
    void _register_loop();
    void set_reader_name(std::string name);
    // running, both loops, the first report and "Started"; nothing once
    // stop() has been called.
    void run_loops();
    // Logs once when a condition of the link to the service has held for a
    // while, and once when it ends; polls and reports both feed it.
    void note_exchange(const HttpResult& result);

    const Settings settings_;
    std::mutex report_mutex_;  // held while a status report is built and sent
    std::mutex lifecycle_mutex_;
    std::condition_variable stopped_changed_;
    bool stopped_ = false;                               // guarded by lifecycle_mutex_
    std::mt19937 retry_random_{std::random_device{}()};  // the retry loop's alone
    // Conditions said once when they begin and once when they end.
    std::mutex conditions_mutex_;
    ExchangeConditions conditions_;  // guarded by conditions_mutex_
    std::atomic<bool> pcsc_unavailable_{false};
    mutable std::mutex reader_name_mutex_;
    std::string reader_name_;
};

}  // namespace velnor
