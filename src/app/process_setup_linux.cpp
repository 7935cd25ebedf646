// The program's own process on Linux: SIGINT and SIGTERM arrive through a
// signalfd that a thread of its own reads, woken by its owner at the end.
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/this_thread.hpp"
#include "common/unique_fd_posix.hpp"
#include "common/wakeup_linux.hpp"
#include "process_setup.hpp"

namespace velnor {

struct QuitRequests::Impl {
    sigset_t signals{};
    UniqueFd requests;  // the signalfd
    Wakeup wakeup;
    std::thread watch;

    ~Impl() {
        if (watch.joinable()) {
            wakeup.wake();
            watch.join();
        }
        // On the thread that ends the process: one that comes now ends it.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
};

void QuitRequests::Deleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

void QuitRequests::begin_end() noexcept {
    if (watches_) watches_->wakeup.wake();
}

void prepare_output() {
    // An output nobody reads (a closed pipe) makes writes fail, which log
    // lines pass over, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file over the size limit (the log file under a limit the session
    // set) makes writes fail instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void prepare_process_end() {
    // OpenSSL's own clean-up at exit frees its tables, providers and random
    // generators: about half a millisecond of the end spent on memory the
    // system takes back with the process. Only the first set-up decides,
    // so this comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// The mask set here is inherited by every later thread, so the signals
// reach the signalfd alone.
QuitRequests start_quit_requests(RunMode& run_mode,
                                 void (*ending_at_once)(const std::string& reason)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        QuitRequests::Watches impl(new QuitRequests::Impl);
        impl->signals = signals;
        impl->requests.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!impl->requests) throw std::system_error(errno, std::generic_category(), "signalfd");
        impl->watch = std::thread(
            [fd = impl->requests.get(), &wakeup = impl->wakeup, &run_mode, ending_at_once] {
                name_this_thread("velnor-signals");
                const auto name = [](unsigned signal) {
                    return signal == SIGINT ? "SIGINT" : "SIGTERM";
                };
                int received = 0;
                while (wakeup.wait_readable(fd)) {
                    signalfd_siginfo info{};
                    if (::read(fd, &info, sizeof info) != sizeof info) continue;
                    if (++received == 1) {
                        run_mode.request_quit(name(info.ssi_signo));
                        continue;
                    }
                    ending_at_once(std::string("a second ") + name(info.ssi_signo));
                    std::fflush(stdout);
                    _exit(128 + static_cast<int>(info.ssi_signo));
                }
            });
        return QuitRequests(std::move(impl));
    } catch (const std::system_error&) {
        // Without the watch the signals keep their default actions.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return QuitRequests(QuitRequests::Watches());
    }
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace velnor
