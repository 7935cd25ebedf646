#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "process_setup.hpp"

namespace velnor {

void prepare_output() {
    // An output nobody reads (a closed pipe) makes writes fail, which log
    // lines pass over, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file over the size limit (the log file under a limit the session
    // set) makes writes fail instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

// SIGINT and SIGTERM are taken by one thread with sigwait; the mask set
// here is inherited by every later thread.
void start_quit_requests(RunMode& run_mode, void (*ending_at_once)(const std::string& reason)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &run_mode, ending_at_once] {
        const auto name = [](int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; };
        int received = 0;
        if (sigwait(&signals, &received) != 0) return;
        run_mode.request_quit(name(received));
        if (sigwait(&signals, &received) != 0) return;
        ending_at_once(std::string("a second ") + name(received));
        std::fflush(stdout);
        _exit(128 + received);
    }).detach();
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace velnor
