// velnor-bench-bridge: runs NFCBridge's single passes against a development
// service in another process and the reader rig.
//
//   cycles: idle poll cycles (reader attached, nothing pending), each phase
//           between callgrind client requests, so that
//           valgrind --tool=callgrind --instr-atstart=no counts only the
//           bridge's own work; one dump per phase. Then cycles that each
//           carry a scan (the card read, the UID uploaded, two log lines),
//           with the log file off and on.
//   soak:   many poll cycles with scans among them; resident memory sampled
//           as it goes (and, in a sanitizer build, leaks checked at exit).
//
// Common options: --server URL; --trust PEM, repeatable: the bridge's trust
// anchors, concatenated ("system": none compiled in, so libcurl takes its
// default CA file); --service-ca PEM for the bench's own control requests;
// --home DIR, where the stored token lives (registers once if missing);
// --out FILE.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "bridge/bridge.hpp"
#include "bridge_test_peer.hpp"
#include "common.hpp"
#include "common/log.hpp"
#include "service/http_client.hpp"
#include "service/log_file.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"

#if VELNOR_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace velnor::bench {
namespace {

Settings bridge_settings(const Options& options) {
    Settings settings;
    settings.server = options.required("server");
    // "system": no compiled-in anchors, so libcurl takes its default CA file.
    const auto trust = options.all("trust");
    if (trust.empty()) throw std::invalid_argument("--trust is required");
    for (const auto& file : trust) {
        if (file != "system") settings.ca_pem += read_text_file(file);
    }
    settings.home = options.required("home");
    // Short pacing: the driver calls single passes itself.
    settings.poll_interval = Seconds(options.real("interval", 0.002));
    settings.reader_check_interval = settings.poll_interval * 2;
    settings.no_reader_pause = Seconds(0.01);
    settings.read_retry_pause = Seconds(0.01);
    return settings;
}

// The bench's own requests to the service's control API, on a connection of
// their own and with the development CA only.
class ServiceControl {
  public:
    explicit ServiceControl(const Options& options) : client_(control_settings(options)) {}

    void reset() { post("/control/reset", "{}"); }

    void set_pending(const std::string& token) {
        post("/control/pending", Json{{"token", token}, {"pending", true}}.dump());
    }

    Json get(const std::string& path) {
        const HttpResult result = client_.get(path, {}, Seconds(10));
        if (!result.ok() || result.response->status != 200) {
            throw std::runtime_error("GET " + path + " failed: " + describe(result));
        }
        return Json::parse(result.response->body);
    }

    // How many requests of that method and path the service recorded since
    // the last reset.
    long count_requests(const std::string& method, const std::string& path) {
        long count = 0;
        for (const auto& request : get("/control/requests")) {
            count += request.value("method", "") == method && request.value("path", "") == path;
        }
        return count;
    }

    size_t uids_received(const std::string& token) {
        for (const auto& bridge : get("/control/bridges")) {
            if (bridge.value("token", "") == token) return bridge.at("uids").size();
        }
        throw std::runtime_error("the service does not know the bench's bridge");
    }

  private:
    static Settings control_settings(const Options& options) {
        Settings settings;
        settings.server = options.required("server");
        settings.ca_pem = read_text_file(options.required("service-ca"));
        return settings;
    }

    static std::string describe(const HttpResult& result) {
        return result.ok() ? "status " + std::to_string(result.response->status) : result.error;
    }

    void post(const std::string& path, const std::string& body) {
        const HttpResult result =
            client_.post_json(path, {"Content-Type: application/json"}, body, Seconds(10));
        if (!result.ok() || result.response->status != 200) {
            throw std::runtime_error("POST " + path + " failed: " + describe(result));
        }
    }

    HttpClient client_;
};

struct PreparedBridge {
    std::unique_ptr<NFCBridge> bridge;
    std::string token;
};

// A bridge with the stored token (registering once into --home), whose
// reader pass has found the rig's reader.
PreparedBridge prepare_bridge(const Settings& settings) {
    const auto token = obtain_token(settings).token;
    if (!token || token->empty()) throw std::runtime_error("no token: is the service running?");
    PreparedBridge prepared{std::make_unique<NFCBridge>(settings), *token};
    NFCBridgeTestPeer passes(*prepared.bridge);
    passes.token() = token;
    passes._reader_pass();
    if (!passes.reader_connected()) {
        throw std::runtime_error("no reader listed: is the rig running (PCSCLITE_CSOCK_NAME)?");
    }
    return prepared;
}

void run_cycles(NFCBridgeTestPeer bridge, long cycles, bool with_reader, double interval) {
    for (long cycle = 0; cycle < cycles; ++cycle) {
        bridge._poll_pass();
        // The reader check comes every 3 s against the poll's 1.5 s.
        if (with_reader && cycle % 2 == 1) bridge._reader_pass();
        sleep_seconds(interval);
    }
}

int cycles_command(const Options& options) {
    set_log_sink([](std::string_view line) { std::cerr << line << "\n"; });
    const Settings settings = bridge_settings(options);
    ServiceControl control(options);
    PreparedBridge prepared = prepare_bridge(settings);
    NFCBridgeTestPeer bridge(*prepared.bridge);
    const long cycles = options.number("cycles", 60);
    const double interval = settings.poll_interval.count();

    // Warm-up: the connection is made and the trust store parsed here.
    run_cycles(bridge, options.number("warmup", 5), true, interval);

    Json phases = Json::array();
    for (const bool with_reader : {false, true}) {
        const std::string name = with_reader ? "poll+reader" : "poll";
        control.reset();
        const double started = now_seconds();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        run_cycles(bridge, cycles, with_reader, interval);
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        const double elapsed = now_seconds() - started;
        phases.push_back(
            {{"phase", name},
             {"cycles", cycles},
             {"reader_passes", with_reader ? cycles / 2 : 0},
             {"polls_seen_by_service", control.count_requests("GET", "/api/nfc/pending")},
             {"reader_connected_after", bridge.reader_connected().load()},
             {"wall_seconds_per_cycle", elapsed / static_cast<double>(cycles)}});
    }
    // Idle polls write no line, so the log file costs them nothing; a scan
    // writes two. Each scan is asked for outside what is counted.
    const long scan_cycles = options.number("scan-cycles", 20);
    for (const bool with_log_file : {false, true}) {
        const std::string name = with_log_file ? "scan+log file" : "scan";
        std::unique_ptr<LogFile> file;
        if (with_log_file) {
            file = std::make_unique<LogFile>(settings);
            file->write("[Bench] the log file's run begins");  // opened, as at a start
            set_log_copy([&file](std::string_view line) { file->write(line); });
        }
        control.reset();
        const double started = now_seconds();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (long cycle = 0; cycle < scan_cycles; ++cycle) {
            CALLGRIND_TOGGLE_COLLECT;
            control.set_pending(prepared.token);
            CALLGRIND_TOGGLE_COLLECT;
            bridge._poll_pass();
            sleep_seconds(interval);
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        const double elapsed = now_seconds() - started;
        set_log_copy({});
        phases.push_back(
            {{"phase", name},
             {"cycles", scan_cycles},
             {"reader_passes", 0},
             {"polls_seen_by_service", control.count_requests("GET", "/api/nfc/pending")},
             {"uploads_seen_by_service", control.count_requests("POST", "/api/nfc/scan")},
             {"log_file_bytes",
              with_log_file ? std::filesystem::file_size(log_file_path(settings)) : 0},
             {"wall_seconds_per_cycle", elapsed / static_cast<double>(scan_cycles)}});
    }
    write_result(options, {{"scenario", "cycles"},
                           {"under_valgrind", RUNNING_ON_VALGRIND != 0},
                           {"trust_bytes", settings.ca_pem.size()},
                           {"phases", phases}});
    return 0;
}

int soak_command(const Options& options) {
    const Settings settings = bridge_settings(options);
    ServiceControl control(options);

    std::atomic<long> uid_lines{0}, sent_ok_lines{0}, problem_lines{0};
    set_log_sink([&](std::string_view line) {
        if (line.starts_with("[NFC] UID: ")) {
            ++uid_lines;
        } else if (line == "[NFC] Scan sent: 200") {
            ++sent_ok_lines;
        } else if (!line.starts_with("[NFC] Reader: ") &&
                   !line.starts_with("[Bridge] Registered: ")) {
            ++problem_lines;
            std::cerr << "soak: " << line << "\n";
        }
    });

    PreparedBridge prepared = prepare_bridge(settings);
    NFCBridgeTestPeer bridge(*prepared.bridge);
    // pcscd notices a card a moment after it is put down; every scan should count.
    if (!read_uid_until(std::chrono::seconds(10),
                        ReadPacing{settings.no_reader_pause, settings.read_retry_pause}))
        throw std::runtime_error("no card on the rig's reader");
    const long cycles = options.number("cycles", 10000);
    const long scans = options.number("scans", 2000);
    const long warmup = options.number("warmup", cycles * 3 / 10);
    const long sample_every = options.number("sample-every", 250);
    const long scan_every = scans > 0 ? std::max(1L, cycles / scans) : 0;
    const double interval = settings.poll_interval.count();
    const size_t uids_before = control.uids_received(prepared.token);

    std::vector<double> sample_cycles, sample_kb;
    Json samples = Json::array();
    long scans_requested = 0;
    const double started = now_seconds();
    for (long cycle = 0; cycle < cycles; ++cycle) {
        if (scan_every && scans_requested < scans && cycle % scan_every == scan_every - 1) {
            control.set_pending(prepared.token);
            ++scans_requested;
        }
        bridge._poll_pass();
        if (cycle % 2 == 1) bridge._reader_pass();
        // The service records every request; keep its memory bounded.
        if ((cycle + 1) % 1000 == 0) control.reset();
        if ((cycle + 1) % sample_every == 0) {
            const long rss = status_kb(getpid(), "VmRSS").value_or(0);
            samples.push_back({cycle + 1, rss});
            if (cycle + 1 >= warmup) {
                sample_cycles.push_back(static_cast<double>(cycle + 1));
                sample_kb.push_back(static_cast<double>(rss));
            }
        }
        sleep_seconds(interval);
    }
    const double elapsed = now_seconds() - started;
    const size_t uids_received = control.uids_received(prepared.token) - uids_before;
    set_log_sink({});

    write_result(options, {{"scenario", "soak"},
                           {"cycles", cycles},
                           {"scans_requested", scans_requested},
                           {"uid_lines", uid_lines.load()},
                           {"scan_sent_200_lines", sent_ok_lines.load()},
                           {"other_log_lines", problem_lines.load()},
                           {"uids_received_by_service", uids_received},
                           {"warmup_cycles", warmup},
                           {"rss_kb_after_warmup", sample_kb.empty() ? 0 : sample_kb.front()},
                           {"rss_kb_end", sample_kb.empty() ? 0 : sample_kb.back()},
                           {"rss_kb_max", maximum(sample_kb)},
                           {"rss_slope_kb_per_1000_cycles", slope(sample_cycles, sample_kb) * 1000},
                           {"seconds", elapsed},
                           {"rss_samples", samples}});
    return 0;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
    using namespace velnor::bench;
    const std::string usage =
        "usage: velnor-bench-bridge cycles|soak --server URL --trust PEM [--trust PEM...]\n"
        "         --service-ca PEM --home DIR [--cycles N] [--warmup N] [--scans N]\n"
        "         [--sample-every N] [--interval SECONDS] [--scan-cycles N] [--out FILE]\n";
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    try {
        velnor::init_http();
        const std::string command = argv[1];
        const Options options(argc, argv, 2);
        if (command == "cycles") return cycles_command(options);
        if (command == "soak") return soak_command(options);
        std::cerr << usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "velnor-bench-bridge: " << error.what() << "\n";
        return 1;
    }
}
