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
}

// SIGINT and SIGTERM are taken by one thread with sigwait; the mask set
// here is inherited by every later thread.
void start_quit_requests(RunMode& run_mode) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &run_mode] {
        int received = 0;
        if (sigwait(&signals, &received) != 0) return;
        run_mode.request_quit();
        if (sigwait(&signals, &received) != 0) return;
        std::fflush(stdout);
        _exit(128 + received);
    }).detach();
}

}  // namespace velnor
