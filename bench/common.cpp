/*
 * Supplies the benchmark drivers with option parsing, clocks, file access, figures about other
 * processes and the final JSON report. The /proc readers open the files of one pid and scan them
 * as text, so a process that has gone shows up as an empty result, because a stream that failed to
 * open yields no lines. cpu_time and descendants both rely on stat_fields to split the one line
 * whose format is awkward. Options is filled by its constructor and only read afterwards, last of
 * all by write_result, which picks the destination of the report.
 */
#include "common.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velnor::bench {

Options::Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        // Words are taken in pairs, so a name that ends the command line without a value is
        // refused here. The value itself is not examined: it may begin with dashes too.
        if (!word.starts_with("--") || i + 1 >= argc) {
            throw std::invalid_argument("expected --name value, got '" + word + "'");
        }
        // The inner increment consumes the value and the loop's own moves on to the next name:
        // "--trials 30" stores "trials" with "30".
        values_.emplace(word.substr(2), argv[++i]);
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    // For a name given more than once, the standard leaves open which of its values find returns;
    // all() is the one to use for such names.
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

std::string Options::required(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) throw std::invalid_argument("--" + name + " is required");
    return found->second;
}

std::vector<std::string> Options::all(const std::string& name) const {
    std::vector<std::string> found;
    // Equal keys of a multimap stay in insertion order, so the values come back as they stood on
    // the command line. An unknown name gives an empty range.
    const auto [first, last] = values_.equal_range(name);
    for (auto it = first; it != last; ++it) found.push_back(it->second);
    return found;
}

long Options::number(const std::string& name, long fallback) const {
    // The fallback stands in for an absent name only. A value that does not begin with a number
    // makes stol throw.
    return has(name) ? std::stol(text(name)) : fallback;
}

double Options::real(const std::string& name, double fallback) const {
    return has(name) ? std::stod(text(name)) : fallback;
}

double now_seconds() {
    // The steady clock has no fixed relation to the time of day, so only differences between two
    // calls mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_seconds(double seconds) {
    // Zero and negative times return at once, so a caller can pass the time left until a deadline
    // that has already gone by.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_text_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the test brings out errors that buffering would hide until the destructor,
    // which cannot report them. A failed open is caught here as well, since the stream is then
    // already in a failed state.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::optional<long> status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that begins the same way. stol skips
        // the blanks and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

std::optional<long> pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The rollup file holds the sums over all mappings, so the first matching line is already
        // the total of the process.
        if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    }
    return std::nullopt;
}

std::map<std::string, long> rss_by_mapping(pid_t pid) {
    std::map<std::string, long> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, current = "[anon]";
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.empty()) continue;
        // The detail lines of smaps begin with a name and a colon, while a mapping's header begins
        // with its address range. Each Rss line therefore belongs to the header read last, kept in
        // current.
        if (first.back() != ':') {
            // A mapping's header: range, permissions, offset, device, inode, path.
            std::string permissions, offset, device, inode, path;
            words >> permissions >> offset >> device >> inode;
            // The rest of the line is taken whole, because a path may contain blanks; the padding
            // before it is skipped.
            std::getline(words >> std::ws, path);
            current = path.empty() ? "[anon]" : path;
        } else if (first == "Rss:") {
            long kb = 0;
            words >> kb;
            // One file is usually mapped in several pieces, so their sizes are added up: pieces of
            // 100 and 40 KiB give 140.
            found[current] += kb;
        }
    }
    return found;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold blanks.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name may itself contain a closing bracket, so the last one on the line ends it: "42 (a)
    // b) S 1" leaves "S" and "1".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

}  // namespace

std::optional<CpuTime> cpu_time(pid_t pid) {
    // After the name: state(3) ppid(4) ... utime(14) stime(15).
    const auto fields = stat_fields(pid);
    // The list starts at field 3, so field n sits at index n - 3: utime at 11 and stime at 12,
    // which takes at least 13 entries.
    if (!fields || fields->size() < 13) return std::nullopt;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return CpuTime{std::stod((*fields)[11]) / tick, std::stod((*fields)[12]) / tick};
}

std::optional<double> live_threads_cpu_ns(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return std::nullopt;
    double total = 0;
    for (const auto& task : tasks) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        // The first number in schedstat is the time spent on a CPU. A thread that ends between the
        // listing and this read adds nothing.
        if (in >> on_cpu) total += on_cpu;
    }
    return total;
}

// Takes one snapshot of who is whose parent, then climbs from each process towards root. With root
// 10, process 12 whose parent is 11, itself a child of 10, climbs 11 and then 10 and is found.
// Results are in ascending order of pid, which need not put parents before children.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (const auto fields = stat_fields(pid); fields && fields->size() > 1) {
            parent_of[pid] = std::stoi((*fields)[1]);
        }
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parent_of) {
        // The climb stops at pid 1 or 0 before comparing it, so a root of 1 would find nothing.
        for (pid_t up = parent; up > 1;) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
            const auto next = parent_of.find(up);
            // A parent that was not in the snapshot breaks the chain, and the process is left out.
            if (next == parent_of.end()) break;
            up = next->second;
        }
    }
    return found;
}

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The values are passed by copy because sorting reorders them. For 4, 1, 3, 2 the middle index is
// 2 and the result (2 + 3) / 2 = 2.5; an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// For x = 0, 1, 2 and y = 1, 3, 5 the means are 1 and 3, the covariance sum is 4 and the variance
// sum 2, so the slope is 2. The sums are not divided by the count, as it would cancel out.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double mx = mean(x);
    const double my = mean(y);
    double covariance = 0;
    double variance = 0;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        covariance += (x[i] - mx) * (y[i] - my);
        variance += (x[i] - mx) * (x[i] - mx);
    }
    // Without any spread in x, as with one point or none, no slope is defined and 0 is returned.
    return variance > 0 ? covariance / variance : 0;
}

void write_result(const Options& options, const Json& result) {
    const std::string text = result.dump(2) + "\n";
    if (const std::string out = options.text("out"); !out.empty()) {
        write_text_file(out, text);
    } else {
        std::cout << text << std::flush;
    }
}

}  // namespace velnor::bench
