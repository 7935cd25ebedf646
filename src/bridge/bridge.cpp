#include "bridge/bridge.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/this_thread.hpp"
#include "service/environment.hpp"
#include "service/exchanges.hpp"
#include "service/http_client.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"

namespace velnor {
namespace {

// Clears the scanning flag on every path out of a triggered read.
class ScanningFlagGuard {
  public:
    explicit ScanningFlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
    ~ScanningFlagGuard() { flag_ = false; }
    ScanningFlagGuard(const ScanningFlagGuard&) = delete;
    ScanningFlagGuard& operator=(const ScanningFlagGuard&) = delete;

  private:
    std::atomic<bool>& flag_;
};

std::string status_word_text(std::uint8_t sw1, std::uint8_t sw2) {
    const std::uint8_t status_word[] = {sw1, sw2};
    return hex_text(status_word, ' ');
}

}  // namespace

Seconds NFCBridge::jittered_pause(Seconds pause, std::mt19937& random) {
    return pause * std::uniform_real_distribution<double>(0.8, 1.2)(random);
}

NFCBridge::NFCBridge(Settings settings, ConditionRules rules)
    : settings_(std::move(settings)), conditions_(rules, settings_.state_dir() / TOKEN_FILE) {}

NFCBridge::~NFCBridge() {
    end_threads();
}

std::string NFCBridge::reader_name() const {
    std::lock_guard lock(reader_name_mutex_);
    return reader_name_;
}

void NFCBridge::set_reader_name(std::string name) {
    std::lock_guard lock(reader_name_mutex_);
    reader_name_ = std::move(name);
}

void NFCBridge::on_state_change(std::function<void()> handler) {
    state_handler_.set(std::move(handler));
}

void NFCBridge::state_changed() {
    state_handler_.call();
}

void NFCBridge::start() {
    const TokenOutcome obtained = obtain_token(settings_);
    token = obtained.token;
    if (!token || token->empty()) {
        log_line("[Bridge] No token \xE2\x80\x94 cannot start");
        // A network that is not up yet at login comes up later: keep trying
        // in the background rather than stay idle for the whole session.
        if (obtained.may_pass) {
            retry_pending = true;
            try {
                register_thread_ = std::thread(&NFCBridge::_register_loop, this);
            } catch (const std::system_error&) {
                retry_pending = false;
            }
        }
        return;
    }
    run_loops();
}

HttpResult NFCBridge::stop(const std::function<void(const HttpResult& last)>& meanwhile) {
    mark_stopped();
    HttpResult last;
    {
        std::lock_guard lock(join_mutex_);
        // The retry first: it may have started the loops.
        join_threads({&register_thread_});
        // A pass under way, the watcher's (its listing and its report) or
        // the poll's answer's (a scan being read and uploaded, within its
        // exchange's own time-out), ends before the last report, and none
        // begins after the stop. A poll still waiting for its answer is
        // cancelled, not waited for. The threads' own ends (the watcher's
        // PC/SC wait, which the poll thread cancels on its way out, and
        // their connections) run beside the report.
        {
            std::unique_lock wait(wake_mutex_);
            pass_ended_.wait(wait, [this] { return passes_under_way_ == 0; });
        }
        last = _report_status(false);
        if (meanwhile) meanwhile(last);
        // Mostly done by now: the poll thread's (see _poll_loop), or here
        // where it never ran.
        reader_watch_.stop();
        join_threads({&poll_thread_, &reader_thread_});
    }
    return last;
}

void NFCBridge::end_threads() {
    mark_stopped();
    // A watcher blocked in PC/SC's change wait is woken by cancelling it.
    reader_watch_.stop();
    std::lock_guard lock(join_mutex_);
    join_threads({&register_thread_, &reader_thread_, &poll_thread_});
}

void NFCBridge::begin_stop() {
    {
        std::lock_guard lock(wake_mutex_);
        stopped_ = true;
    }
    wake_for_stop();
}

void NFCBridge::mark_stopped() {
    {
        // After the first report of a start under way, and before any loop
        // could start.
        std::lock_guard lifecycle(lifecycle_mutex_);
        running = false;
        std::lock_guard lock(wake_mutex_);
        stopped_ = true;
    }
    wake_for_stop();
}

void NFCBridge::wake_for_stop() {
    for (auto* wake : {&register_wake_, &reader_wake_, &poll_wake_}) wake->notify_all();
    state_changed();
    // A poll waiting for its answer holds nothing that must be kept: a
    // pending scan is seen again by the next start.
    std::lock_guard lock(poll_client_mutex_);
    if (poll_client_) poll_client_->cancel();
}

void NFCBridge::join_threads(std::initializer_list<std::thread*> threads) {
    for (std::thread* thread : threads) {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    }
}

bool NFCBridge::stopping() const {
    std::lock_guard lock(wake_mutex_);
    return stopped_;
}

bool NFCBridge::wait_unless_stopped(std::condition_variable& wake, Seconds pause) {
    std::unique_lock lock(wake_mutex_);
    return !wake.wait_for(lock, pause, [this] { return stopped_; });
}

void NFCBridge::run_loops() {
    {
        // Held throughout, so that a stop() meanwhile comes after the first
        // report, and no loop starts after a stop().
        std::lock_guard lock(lifecycle_mutex_);
        if (stopping()) return;
        running = true;
        try {
            reader_thread_ = std::thread(&NFCBridge::_reader_loop, this);
            poll_thread_ = std::thread(&NFCBridge::_poll_loop, this);
        } catch (const std::system_error&) {
            // Without its threads the bridge cannot run; the loop that did
            // start sees running false and ends.
            running = false;
        }
        if (running) {
            _report_status();
            log_line("[Bridge] Started");
        }
    }
    state_changed();
}

void NFCBridge::_register_loop() {
    name_this_thread("velnor-register");
    // Cleared on every way out, after run_loops() has set running.
    struct Done {
        NFCBridge& bridge;
        ~Done() {
            bridge.retry_pending = false;
            bridge.state_changed();
        }
    } done{*this};
    Seconds pause = settings_.register_retry_first;
    for (;;) {
        if (!wait_unless_stopped(register_wake_, jittered_pause(pause, retry_random_))) return;
        // A registration under way ends within its own time-out: the token
        // it brings is kept even when stop() came meanwhile.
        TokenOutcome obtained = obtain_token(settings_);
        if (obtained.token) {
            if (obtained.token->empty()) {
                log_line("[Bridge] No token \xE2\x80\x94 cannot start");
                return;
            }
            {
                // Reports from other threads (stop) read it meanwhile.
                std::lock_guard lock(report_mutex_);
                token = std::move(obtained.token);
            }
            run_loops();
            return;
        }
        if (!obtained.may_pass) return;
        pause = std::min(pause * 2, settings_.register_retry_longest);
    }
}

void NFCBridge::_reader_loop() {
    name_this_thread("velnor-reader");
    make_this_thread_background();
    while (running && begin_pass()) {
        _reader_pass();
        end_pass();
        if (running) wait_for_reader_change();
    }
}

bool NFCBridge::begin_pass() {
    std::lock_guard lock(wake_mutex_);
    if (stopped_) return false;
    ++passes_under_way_;
    return true;
}

void NFCBridge::end_pass() {
    {
        std::lock_guard lock(wake_mutex_);
        --passes_under_way_;
    }
    pass_ended_.notify_all();
}

void NFCBridge::wait_for_reader_change() {
    // While the service is away nothing can say that it is back: listing
    // on the interval finds it.
    if (!reader_watch_missing_ && !pcsc_unavailable_) {
        try {
            const std::string first = reader_connected ? reader_name() : std::string();
            const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
                settings_.reader_watch_longest);
            if (reader_watch_.wait(first, longest) != ReaderWatch::Outcome::service_lost) return;
        } catch (const PcscError& error) {
            reader_watch_missing_ = true;
            char interval[32];
            std::snprintf(interval, sizeof interval, "%g", settings_.reader_check_interval.count());
            log_line("[NFC] PC/SC change notification not available (" + log_text(error.what()) +
                     "); listing readers every " + interval + " s");
        }
    }
    wait_unless_stopped(reader_wake_, settings_.reader_check_interval);
}

void NFCBridge::_reader_pass() {
    try {
        const std::vector<std::string> readers = list_readers();
        if (pcsc_unavailable_.exchange(false)) log_line("[NFC] PC/SC service available again");
        const bool was_connected = reader_connected.exchange(!readers.empty());
        if (!readers.empty()) {
            if (readers.front() != reader_name()) {
                set_reader_name(readers.front());
                log_line("[NFC] Reader: " + log_text(readers.front()));
                _report_status();
            }
        } else if (was_connected) {
            set_reader_name({});
            log_line("[NFC] Reader disconnected");
            _report_status(false);
        }
    } catch (const PcscError& error) {
        // Not reported; the name stays for the next pass. A missing PC/SC
        // service is said once, or the bridge would look healthy and idle.
        reader_connected = false;
        if (error.kind() == PcscFailure::service_missing && !pcsc_unavailable_.exchange(true))
            log_line("[NFC] PC/SC service not available: " + log_text(error.what()));
    } catch (const std::exception&) {
        reader_connected = false;
    }
}

void NFCBridge::_poll_loop() {
    name_this_thread("velnor-poll");
    make_this_thread_background();
    while (running && !stopping()) {
        _poll_pass();
        wait_unless_stopped(poll_wake_, settings_.poll_interval);
    }
    if (!stopping()) return;
    // Woken by the stop, this thread has nothing left to do while the
    // stop's thread sends the last report: it cancels the watcher's PC/SC
    // wait (a round trip to the PC/SC service) and gives back its own
    // connection meanwhile, and the stop's thread only joins.
    reader_watch_.stop();
    std::unique_ptr<HttpClient> client;
    {
        std::lock_guard lock(poll_client_mutex_);
        client = std::move(poll_client_);
    }
}

HttpClient& NFCBridge::poll_client() {
    std::lock_guard lock(poll_client_mutex_);
    if (!poll_client_) {
        poll_client_ = std::make_unique<HttpClient>(settings_);
        if (stopping()) poll_client_->cancel();
    }
    return *poll_client_;
}

void NFCBridge::_poll_pass() {
    if (!reader_connected || is_scanning) return;
    try {
        const PendingAnswer answer = fetch_pending(poll_client(), settings_, token.value_or(""));
        // Waiting for the answer holds nothing that must be kept, so the
        // stop never waits for it; what the answer brings is handled as a
        // pass. After a stop it is dropped: no line follows the last report,
        // and a pending scan stays pending for the next start.
        if (!begin_pass()) return;
        const struct PassEnd {
            NFCBridge& bridge;
            ~PassEnd() { bridge.end_pass(); }
        } pass_end{*this};
        note_exchange(answer.exchange);
        if (answer.pending) _trigger_scan();
    } catch (const std::exception&) {
        // Unreachable service or nonsense answers: ask again next time.
    }
}

void NFCBridge::_trigger_scan() {
    if (is_scanning.exchange(true)) return;  // the flag belongs to the read under way
    ScanningFlagGuard clear_when_done(is_scanning);
    try {
        // Judged, logged and uploaded before the card is closed; no reader
        // attached (any more) ends it without a line.
        read_uid_attempt([this](const ApduResponse& response) {
            if (response.success()) {
                const std::string uid = uid_text(response.data);
                log_line("[NFC] UID: " + uid);
                _send_scan(uid);
            } else {
                log_line("[NFC] Read failed: " + status_word_text(response.sw1, response.sw2));
            }
        });
    } catch (const NoCardError&) {
        // An empty field: the next poll tries again.
    } catch (const std::exception& error) {
        log_line("[NFC] Error: " + log_text(error.what()));
    }
}

void NFCBridge::_send_scan(const std::string& uid) {
    try {
        const HttpResult result =
            send_scan_request(thread_client(settings_), settings_, token.value_or(""), uid);
        if (result.ok()) {
            log_line("[NFC] Scan sent: " + std::to_string(result.response->status));
        } else {
            log_line("[NFC] Send error: " + log_text(result.error));
        }
    } catch (const std::exception& error) {
        log_line("[NFC] Send error: " + log_text(error.what()));
    }
}

HttpResult NFCBridge::_report_status(std::optional<bool> connected) {
    // One report at a time, with the state read inside: reports then reach
    // the service in the order of the states they carry, and the last one
    // sent carries the state as it is now.
    std::lock_guard lock(report_mutex_);
    try {
        const bool is_connected = connected.value_or(reader_connected.load());
        StatusRecord record;
        record.reader = is_connected;
        record.reader_name = is_connected ? reader_name() : std::string();
        record.device_name = device_name(settings_);
        record.device_id = _get_device_id(settings_);
        record.platform = platform_name();
        HttpResult result = send_reader_status(thread_client(settings_), settings_, token, record);
        note_exchange(result);
        return result;
    } catch (const std::exception& error) {
        // Status reports never fail to their callers.
        return HttpResult::failed(HttpOutcome::NotSent, error.what());
    }
}

void NFCBridge::note_exchange(const HttpResult& result) {
    if (!token || token->empty()) return;  // an idle bridge's reports say nothing of the link
    std::lock_guard lock(conditions_mutex_);
    for (const auto& line : conditions_.note(result, ExchangeConditions::Clock::now())) {
        log_line(line);
    }
}

}  // namespace velnor
