// velnor-bench-program: measures the real program, started as a user starts
// it, against a development service in this process (the program's figures
// are read from /proc for its own PID, so the service is not counted).
//
//   startup  exec to "[Bridge] Started", with a stored token
//   cpu      utime + stime while idle at the real pacing, scaled to an hour
//   latency  scan requested on the service to the UID's arrival there
//   memory   resident memory headless; with --tray also under a display with
//            a tray, with the panel open and after it closed
//
// Common options: --program PATH (velnor-bridge) --pki DIR (the development
// service's state directory the program was built against) --port N
// --work DIR (homes go there) --runs N --out FILE.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>

#include "common.hpp"
#include "common/hex.hpp"
#include "devservice/devservice.hpp"
#include "process.hpp"
#if VELNOR_HAVE_X11
#include "x11_control.hpp"
#endif

namespace velnor::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::dev::DevService;
using velnor::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Ends the timed span in startup_command, and started_or_throw waits for it before the other
// commands measure anything.
constexpr const char* STARTED = "[Bridge] Started";
// Read in two opposite ways: a headless start has to print it, which marks the panel attempt as
// over, while in a tray session the same line means the panel window failed and the session is
// reported as not measured.
constexpr const char* BROWSER_FALLBACK = "[Bridge] Native window failed";

// The mask keeps the low 8 bits of each draw, since random_device returns values wider than a
// byte.
std::string random_hex(size_t bytes) {
    std::random_device random;
    std::vector<std::uint8_t> values(bytes);
    for (auto& value : values) value = static_cast<std::uint8_t>(random() & 0xFF);
    return hex_text(values, '\0', HexCase::Lower);
}

// The development service on the port compiled into the program, with one
// bridge known to it whose token sits in a prepared home directory.
class Bench {
  public:
    // Members are built in the order they are declared, so the service exists before the token
    // does; the body then makes the two known to each other. Both sides must hold the same token
    // before the first start, or the program would not run as the bridge that set_pending later
    // addresses.
    explicit Bench(const Options& options)
        : program_(options.required("program")),
          work_(options.required("work")),
          // Connections stay up for the whole run: the bench measures the
          // bridge, not reconnections.
          service_({.state_dir = options.required("pki"),
                    .port = static_cast<int>(options.number("port", 28443)),
                    .keep_alive_idle = std::chrono::seconds(300),
                    .keep_alive_requests = std::numeric_limits<std::size_t>::max()}),
          token_("bench-" + random_hex(16)) {
        service_.add_bridge(token_, "windows-bench");
        // The random suffix gives two benches that share one --work directory separate homes, so
        // the destructor of one cannot remove the other's token.
        home_ = work_ / ("home-" + random_hex(4));
        // Creates the work directory too if it does not exist yet, as the whole path is made in
        // one call.
        fs::create_directories(home_ / ".velnor");
        ::chmod((home_ / ".velnor").c_str(), 0700);
        write_text_file((home_ / ".velnor" / "token").string(), token_);
        ::chmod((home_ / ".velnor" / "token").c_str(), 0600);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. Programs
    // held in locals declared after the Bench are destroyed before this runs, and service_ is
    // still alive here because members go after the body.
    ~Bench() {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    DevService& service() { return service_; }
    const std::string& token() const { return token_; }

    // Headless unless with_display: no DISPLAY, so the panel mode takes the
    // browser fallback and keeps serving.
    std::unique_ptr<ChildProcess> start(bool with_display,
                                        std::vector<std::string> arguments = {}) {
        ChildProcess::Options child;
        child.argv = {program_};
        child.argv.insert(child.argv.end(), arguments.begin(), arguments.end());
        // HOME leads the program to the prepared token, so every start of one Bench reuses the
        // same stored registration.
        child.env = {{"HOME", home_.string()}, {"COMPUTERNAME", "bench"}};
        // Both variables have to go: a desktop session may set either one, and the panel could
        // then open a real window instead of taking the fallback that start_headless_settled waits
        // for.
        if (!with_display) child.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        child.capture_stderr = true;  // the web engine's chatter stays out of the report
        return std::make_unique<ChildProcess>(std::move(child));
    }

    static void started_or_throw(ChildProcess& program) {
        if (!program.wait_for_line(STARTED, 15s)) {
            throw std::runtime_error("the program did not start:\n" + program.output());
        }
    }

    // Headless, and past the panel attempt and its fallback.
    std::unique_ptr<ChildProcess> start_headless_settled() {
        // The two waits follow the order of the program's own progress. Returning after the first
        // would let the cost of the failed panel attempt fall into the caller's CPU, memory or
        // latency figures.
        auto program = start(false);
        started_or_throw(*program);
        if (!program->wait_for_line(BROWSER_FALLBACK, 20s)) {
            throw std::runtime_error("no browser fallback headless:\n" + program->output());
        }
        return program;
    }

    // Asks first and forces after 15 s, so a hanging program holds up the bench for about 20 s at
    // most. The ChildProcess object outlives the process, and callers still read its output() for
    // error messages after this returns.
    static void stop(ChildProcess& program) {
        program.send_signal(SIGTERM);
        if (!program.wait_exit(15s)) program.send_signal(SIGKILL);
        program.wait_exit(5s);
    }

    // Counts what was recorded since the last clear_requests, so callers clear at the start of
    // their window. The comparison adds 1 for a match and 0 otherwise.
    long count_requests(const std::string& method, const std::string& path) const {
        long count = 0;
        for (const auto& request : service_.requests()) {
            count += request.method == method && request.path == path;
        }
        return count;
    }

  private:
    std::string program_;
    fs::path work_;
    DevService service_;
    std::string token_;
    fs::path home_;
};

Json summary_of(const std::vector<double>& values) {
    return {{"median", median(values)},
            {"mean", mean(values)},
            {"min", minimum(values)},
            {"max", maximum(values)},
            {"n", values.size()}};
}

// Each run is a new process on the same home. The clock starts before the process is created and
// stops when the bench has seen the line, so fork, exec and the passing on of the output are part
// of the figure.
int startup_command(const Options& options) {
    Bench bench(options);
    const long runs = options.number("runs", 20);
    std::vector<double> millis;
    for (long run = 0; run < runs; ++run) {
        const auto started = Clock::now();
        auto program = bench.start(false);
        // The outcome is kept rather than thrown at once, so that the program is stopped first.
        // The second clock reading comes before the stop, which keeps shutdown time out of the
        // result.
        const bool seen = program->wait_for_line(STARTED, 15s).has_value();
        const auto arrived = Clock::now();
        Bench::stop(*program);
        // Must come before the push_back: a start that timed out would otherwise enter the list as
        // a value of about 15000 ms.
        if (!seen) throw std::runtime_error("the program did not start:\n" + program->output());
        millis.push_back(std::chrono::duration<double, std::milli>(arrived - started).count());
        sleep_seconds(0.2);
    }
    write_result(options, {{"scenario", "startup"}, {"ms", summary_of(millis)}, {"runs", millis}});
    return 0;
}

// Takes the same window with two meters: process times, which move in clock ticks, and nanosecond
// counters of the threads. With a tick of 0.01 s, one tick more or less in a 60 s window shifts
// the hourly figure by 0.6 s, which is why the finer meter and the tick length are reported too.
int cpu_command(const Options& options) {
    Bench bench(options);
    const long runs = options.number("runs", 3);
    const double seconds = options.real("seconds", 60);
    const double warmup = options.real("warmup", 5);
    std::vector<double> per_hour, per_hour_schedstat;
    Json details = Json::array();
    for (long run = 0; run < runs; ++run) {
        auto program = bench.start_headless_settled();
        sleep_seconds(warmup);
        // Done after the warm-up so that the poll count covers the measured window alone. At a 1.5
        // s pace a 60 s window should show about 40 polls, which tells a reader of the report
        // whether the program was really polling.
        bench.service().clear_requests();
        const auto before = cpu_time(program->pid());
        const auto before_ns = live_threads_cpu_ns(program->pid());
        const double from = now_seconds();
        sleep_seconds(seconds);
        const auto after = cpu_time(program->pid());
        const auto after_ns = live_threads_cpu_ns(program->pid());
        const double to = now_seconds();
        const long polls = bench.count_requests("GET", "/api/nfc/pending");
        Bench::stop(*program);
        // An empty reading means the process could not be read any more; the check has to stand
        // before the dereferences below.
        if (!before || !after) throw std::runtime_error("the program ended during the run");
        const double used = after->total() - before->total();
        // Scales by the time really elapsed, not by the requested seconds, since a sleep can
        // overrun. For example, 0.05 CPU seconds used in 60 s become 0.05 * 3600 / 60 = 3 CPU
        // seconds per hour.
        per_hour.push_back(used * 3600 / (to - from));
        const double used_ns = after_ns.value_or(0) - before_ns.value_or(0);
        per_hour_schedstat.push_back(used_ns / 1e9 * 3600 / (to - from));
        details.push_back({{"seconds", to - from},
                           {"cpu_seconds", used},
                           {"user", after->user - before->user},
                           {"system", after->system - before->system},
                           {"cpu_seconds_per_hour", per_hour.back()},
                           {"schedstat_cpu_seconds_per_hour", per_hour_schedstat.back()},
                           {"polls", polls}});
    }
    write_result(options, {{"scenario", "cpu"},
                           {"cpu_seconds_per_hour", summary_of(per_hour)},
                           {"schedstat_cpu_seconds_per_hour", summary_of(per_hour_schedstat)},
                           {"tick_seconds", 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK))},
                           {"runs", details}});
    return 0;
}

int latency_command(const Options& options) {
    Bench bench(options);
    const long scans = options.number("scans", 40);
    // Requests land at evenly spread phases of the 1.5 s poll cycle, in a
    // shuffled order: the mean then does not hang on a few random draws.
    std::vector<double> phases;
    // Takes the middle of each of the equal slices of 1.5 s. With 40 scans the slices are 0.0375 s
    // wide, so the phases run from 0.01875 s to 1.48125 s and neither end of the cycle is hit
    // exactly.
    for (long scan = 0; scan < scans; ++scan) {
        phases.push_back(1.5 * (static_cast<double>(scan) + 0.5) / static_cast<double>(scans));
    }
    // A fixed default seed repeats the same order from run to run of one build, so two results
    // differ by the program and not by the shuffle.
    std::mt19937 random(static_cast<unsigned>(options.number("seed", 7)));
    std::shuffle(phases.begin(), phases.end(), random);

    auto program = bench.start_headless_settled();
    // A first poll in the service's record proves that the loop is running. Without this gate a
    // program that never polls would show up later as a missing UID, with a misleading message.
    if (!bench.service().wait_for(
            [](const auto& requests) {
                for (const auto& request : requests) {
                    if (request.path == "/api/nfc/pending") return true;
                }
                return false;
            },
            15s)) {
        throw std::runtime_error("the program does not poll: no reader on the rig?");
    }

    std::vector<double> seconds, read_and_upload;
    for (long scan = 0; scan < scans; ++scan) {
        // The sleep starts once the previous scan's answer has been logged, a fixed point in the
        // program's loop, so the chosen phase really decides where in the cycle the next request
        // lands.
        sleep_seconds(phases[static_cast<size_t>(scan)]);
        // Has to precede set_pending: the previous scan's upload is still in the record and would
        // satisfy the wait below at once, giving an arrival earlier than the request.
        bench.service().clear_requests();
        const auto requested = Clock::now();
        bench.service().set_pending(bench.token(), true);
        // The poll that found the request, and the upload.
        std::optional<Clock::time_point> polled, arrived;
        // The condition may run many times as requests come in, and each run walks the record from
        // its start. polled is overwritten until the upload is met, so it ends as the last poll
        // recorded before that upload. The result is not needed, because arrived stays empty on a
        // timeout.
        bench.service().wait_for(
            [&](const auto& requests) {
                for (const auto& request : requests) {
                    if (request.path == "/api/nfc/pending") polled = request.at;
                    if (request.method == "POST" && request.path == "/api/nfc/scan") {
                        arrived = request.at;
                        return true;
                    }
                }
                return false;
            },
            10s);
        if (!arrived) {
            throw std::runtime_error("no UID within 10 s (is a card on the reader?):\n" +
                                     program->output());
        }
        // Two spans with the same end. If the request is made at 0 s, the poll comes at 0.7 s and
        // the upload at 0.8 s, this list gets 0.8 and the one below 0.1; the difference is the
        // wait for the next poll.
        seconds.push_back(std::chrono::duration<double>(*arrived - requested).count());
        if (polled) {
            read_and_upload.push_back(std::chrono::duration<double>(*arrived - *polled).count());
        }
        // The upload's answer, so that the next request meets an idle loop.
        program->wait_for_count("[NFC] Scan sent: ", static_cast<size_t>(scan + 1), 10s);
    }
    Bench::stop(*program);
    write_result(options, {{"scenario", "latency"},
                           {"seconds", summary_of(seconds)},
                           {"poll_to_arrival_seconds", summary_of(read_and_upload)},
                           {"scans", seconds}});
    return 0;
}

// Where the resident pages are: Qt's own libraries, the other shared
// libraries, and the rest (heap, stacks, the program itself).
Json rss_breakdown(pid_t pid) {
    long qt = 0, other_libraries = 0, rest = 0;
    std::vector<std::pair<long, std::string>> files;
    for (const auto& [path, kb] : rss_by_mapping(pid)) {
        const std::string name = fs::path(path).filename().string();
        // Mappings without a file path, such as the heap, fail the first test, and the program's
        // own binary fails the second. The suffix is searched for anywhere in the name because
        // versions follow it, as in libQt6Core.so.6.
        if (path.starts_with("/") && name.find(".so") != std::string::npos) {
            (name.starts_with("libQt6") ? qt : other_libraries) += kb;
            files.emplace_back(kb, name);
        } else {
            rest += kb;
        }
    }
    // Sorting through reverse iterators leaves the largest size first; equal sizes are ordered by
    // name, also descending.
    std::sort(files.rbegin(), files.rend());
    Json largest = Json::array();
    for (size_t i = 0; i < files.size() && i < 12; ++i) {
        largest.push_back({{"file", files[i].second}, {"rss_kb", files[i].first}});
    }
    return {{"qt_libraries_kb", qt},
            {"other_libraries_kb", other_libraries},
            {"rest_kb", rest},
            {"largest_files", largest}};
}

// -1 marks a value that could not be read, which a true 0 could not. VmHWM is the peak since the
// process started, so it does not fall again after the panel closes, unlike the resident size.
Json memory_of(pid_t pid) {
    return {{"rss_kb", status_kb(pid, "VmRSS").value_or(-1)},
            {"pss_kb", pss_kb(pid).value_or(-1)},
            {"hwm_kb", status_kb(pid, "VmHWM").value_or(-1)},
            {"breakdown", rss_breakdown(pid)}};
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0.
// Conditions here may have side effects: tray_session stores a process id or a window count from
// inside them.
bool wait_for(const std::function<bool()>& condition, double seconds) {
    const double until = now_seconds() + seconds;
    while (!condition()) {
        if (now_seconds() >= until) return false;
        sleep_seconds(0.05);
    }
    return true;
}

// Looks through all descendants, so the panel is found even if it is not a direct child. An empty
// result also serves as the sign that the panel has ended.
std::optional<pid_t> panel_process(pid_t main_pid) {
    for (const pid_t pid : descendants(main_pid)) {
        if (process_name(pid) == "velnor-panel") return pid;
    }
    return std::nullopt;
}

// One tray session: the icon, the panel opened from it, the panel closed.
Json tray_session(Bench& bench, double settle, double page_settle) {
#if VELNOR_HAVE_X11
    // Returns either a full session or an object with not_measured alone, and memory_command tells
    // them apart by that key. Every early return stops the program first, so the next measurement
    // does not share the display with a leftover icon.
    Json session;
    auto program = bench.start(true, {"--tray"});
    Bench::started_or_throw(*program);
    const pid_t pid = program->pid();
    // The icon is a window of ours inside the tray's window.
    if (!wait_for([&] { return count_windows(pid) > 0; }, 15) || panel_process(pid).has_value()) {
        Bench::stop(*program);
        return {{"not_measured", "no tray icon appeared (is a tray running on DISPLAY?)"}};
    }
    sleep_seconds(settle);
    session["tray"] = memory_of(pid);

    // Cleared before the click, so that a /management request found afterwards belongs to this
    // panel.
    bench.service().clear_requests();
    const std::string clicked = click_embedded_window(pid);
    std::optional<pid_t> panel;
    if (clicked.empty() ||
        !wait_for([&] { return (panel = panel_process(pid)).has_value(); }, 15)) {
        Bench::stop(*program);
        return {{"not_measured", "clicking the tray icon opened no panel (" + clicked + ")"}};
    }
    session["click"] = clicked;
    // A page that does not load within 30 s does not end the session; the flag goes into the
    // report so that the panel's figures can be judged by it.
    const bool page_loaded = bench.service().wait_for(
        [](const auto& requests) {
            for (const auto& request : requests) {
                if (request.path == "/management") return true;
            }
            return false;
        },
        30s);
    sleep_seconds(page_settle);
    if (program->count_lines(BROWSER_FALLBACK) > 0 || !panel_process(pid)) {
        Bench::stop(*program);
        return {{"not_measured", "the panel window did not come up:\n" + program->output()}};
    }
    // Sums over the panel and its descendants. RSS counts a shared page once in each process, PSS
    // splits it: 300 kB shared by three processes add 900 kB to the first sum and 300 kB to the
    // second.
    long panel_rss = 0, panel_pss = 0;
    Json processes = Json::array();
    std::vector<pid_t> panel_pids{*panel};
    for (const pid_t child : descendants(*panel)) panel_pids.push_back(child);
    for (const pid_t member : panel_pids) {
        const long rss = status_kb(member, "VmRSS").value_or(0);
        const long pss = pss_kb(member).value_or(0);
        panel_rss += rss;
        panel_pss += pss;
        processes.push_back({{"name", process_name(member)}, {"rss_kb", rss}, {"pss_kb", pss}});
    }
    session["page_loaded"] = page_loaded;
    session["main_with_panel_open"] = memory_of(pid);
    session["panel"] = {
        {"rss_kb_sum", panel_rss}, {"pss_kb_sum", panel_pss}, {"processes", processes}};

    // Asking is repeated until at least one window has been found, since there may be none to ask
    // at the first try. The count must be above 0 before it makes sense to wait for the process to
    // end.
    int asked = 0;
    wait_for([&] { return (asked = close_top_level_windows(*panel)) > 0; }, 10);
    if (!asked || !wait_for([&] { return !panel_process(pid).has_value(); }, 20)) {
        Bench::stop(*program);
        return {{"not_measured", "the panel window did not close on request"}};
    }
    // The same settling time as before the first tray reading, so that the two can be compared for
    // memory the panel left behind in the main process.
    sleep_seconds(settle);
    session["after_panel_closed"] = memory_of(pid);
    Bench::stop(*program);
    return session;
#else
    (void)bench, (void)settle, (void)page_settle;
    return {{"not_measured", "the bench was built without X11"}};
#endif
}

int memory_command(const Options& options) {
    Bench bench(options);
    const long runs = options.number("runs", 3);
    const double settle = options.real("settle", 10);
    Json result{{"scenario", "memory"}};

    std::vector<double> headless_kb;
    Json headless = Json::array();
    for (long run = 0; run < runs; ++run) {
        auto program = bench.start_headless_settled();
        sleep_seconds(settle);
        headless.push_back(memory_of(program->pid()));
        headless_kb.push_back(headless.back()["rss_kb"].get<double>());
        Bench::stop(*program);
    }
    result["headless_rss_kb"] = summary_of(headless_kb);
    result["headless_runs"] = headless;

    // Any value other than yes, including none, skips the tray part; the caller's reason is passed
    // through to the report.
    if (options.text("tray") != "yes") {
        result["tray"] = {{"not_measured", options.text("tray-why", "not asked for")}};
    } else {
        Json sessions = Json::array();
        std::vector<double> tray_kb, open_rss_kb, open_pss_kb, closed_kb;
        std::string not_measured;
        for (long run = 0; run < runs; ++run) {
            Json session = tray_session(bench, options.real("tray-settle", 5),
                                        options.real("page-settle", 10));
            // Stored before the check, so the session that failed is in the report as well. If the
            // second of three runs fails, sessions holds two entries and the third is not tried.
            sessions.push_back(session);
            if (session.contains("not_measured")) {
                not_measured = session["not_measured"];
                break;
            }
            tray_kb.push_back(session["tray"]["rss_kb"].get<double>());
            open_rss_kb.push_back(session["panel"]["rss_kb_sum"].get<double>());
            open_pss_kb.push_back(session["panel"]["pss_kb_sum"].get<double>());
            closed_kb.push_back(session["after_panel_closed"]["rss_kb"].get<double>());
        }
        // One failed session withholds the summaries, so a median over fewer runs than asked for
        // is not mistaken for a full result.
        if (!not_measured.empty()) {
            result["tray"] = {{"not_measured", not_measured}, {"sessions", sessions}};
        } else {
            result["tray"] = {{"tray_rss_kb", summary_of(tray_kb)},
                              {"panel_open_rss_kb_sum", summary_of(open_rss_kb)},
                              {"panel_open_pss_kb_sum", summary_of(open_pss_kb)},
                              {"after_close_rss_kb", summary_of(closed_kb)},
                              {"sessions", sessions}};
        }
    }
    write_result(options, result);
    return 0;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
    using namespace velnor::bench;
    const std::string usage =
        "usage: velnor-bench-program startup|cpu|latency|memory --program PATH --pki DIR\n"
        "         --port N --work DIR [--runs N] [--seconds S] [--scans N]\n"
        "         [--tray yes|no] [--tray-why TEXT] [--out FILE]\n";
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    // Catching here guarantees that the stack unwinds, so a Bench in a failing command still
    // removes its home directory. The exit code is 1 for a failed measurement and 2 for wrong
    // usage.
    try {
        const std::string command = argv[1];
        const Options options(argc, argv, 2);
        if (command == "startup") return startup_command(options);
        if (command == "cpu") return cpu_command(options);
        if (command == "latency") return latency_command(options);
        if (command == "memory") return memory_command(options);
        std::cerr << usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "velnor-bench-program: " << error.what() << "\n";
        return 1;
    }
}
