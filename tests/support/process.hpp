// A child process for end-to-end tests: started with its own environment,
// its standard output collected line by line, signalled and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace velnor::testing {

class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;           // argv[0] is the program path
        std::map<std::string, std::string> env;  // set or overridden
        std::vector<std::string> unset_env;      // removed from the inherited environment
        bool capture_stderr = false;             // else stderr is inherited
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();  // kills the child if it still runs, then reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line (from line index `from` on) that contains needle.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds timeout, size_t from = 0);
    // Waits until at least count lines contain needle.
    bool wait_for_count(const std::string& needle, size_t count, std::chrono::milliseconds timeout);
    size_t count_lines(const std::string& needle) const;
    std::vector<std::string> lines() const;
    std::string output() const;  // every byte read so far

    void send_signal(int signal);
    // Exit code, or 128 + signal number when killed; none on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    void read_output(int fd);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
};

}  // namespace velnor::testing
