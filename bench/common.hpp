// Small pieces the benchmark drivers share: command-line options, clocks,
// figures read from /proc, statistics and the JSON result file.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velnor::bench {

using Json = nlohmann::ordered_json;

// "--name value" pairs after the subcommand; a repeated name keeps every value.
class Options {
  public:
    Options(int argc, char** argv, int first);
    std::string text(const std::string& name, const std::string& fallback = {}) const;
    std::string required(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
    long number(const std::string& name, long fallback) const;
    double real(const std::string& name, double fallback) const;
    bool has(const std::string& name) const { return values_.count(name) > 0; }

  private:
    std::multimap<std::string, std::string> values_;
};

double now_seconds();  // steady clock
void sleep_seconds(double seconds);

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& content);

// From /proc; none once the process is gone.
std::optional<long> status_kb(pid_t pid, const std::string& field);  // e.g. "VmRSS"
std::optional<long> pss_kb(pid_t pid);
// Resident KiB per mapped file (anonymous memory under "[anon]", "[heap]"...).
std::map<std::string, long> rss_by_mapping(pid_t pid);
struct CpuTime {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};
std::optional<CpuTime> cpu_time(pid_t pid);  // utime + stime of the whole process
// Nanoseconds on a CPU, summed over the threads alive now (schedstat): finer
// than the clock ticks of cpu_time, but blind to threads that have ended.
std::optional<double> live_threads_cpu_ns(pid_t pid);
// Every process whose chain of parents leads to root, root excluded.
std::vector<pid_t> descendants(pid_t root);
std::string process_name(pid_t pid);  // /proc/PID/comm

double median(std::vector<double> values);
double mean(const std::vector<double>& values);
double minimum(const std::vector<double>& values);
double maximum(const std::vector<double>& values);
// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y);

// Writes the result to the --out file of the options (stdout without one).
void write_result(const Options& options, const Json& result);

}  // namespace velnor::bench
