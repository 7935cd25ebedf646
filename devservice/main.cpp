// velnor-devservice: runs the development service until SIGINT or SIGTERM,
// or sends one command to a running one.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/commands.hpp"
#include "devservice/devservice.hpp"

namespace {

constexpr const char* USAGE =
    "usage: velnor-devservice [--port N] [--state-dir DIR] [--init-only]\n"
    "       velnor-devservice [--port N] [--state-dir DIR] request-scan [TOKEN | --all]\n"
    "       velnor-devservice [--port N] [--state-dir DIR] uids\n"
    "  --port N         port on 127.0.0.1 and ::1 (default 8443; 0 picks a free one)\n"
    "  --state-dir DIR  where the CA, the server certificate and the registered bridges\n"
    "                   are kept (default ./.devservice)\n"
    "  --init-only      create the certificates if missing, print the CA path and exit\n"
    "  request-scan     ask the running service to have a bridge scan: the one seen last\n"
    "                   (default), the one with TOKEN, or --all of them\n"
    "  uids             list the running service's bridges and the UIDs they sent\n"
    "For development only: the control API under /control/ is unauthenticated, so\n"
    "anyone on this machine can drive the service, and it must never face a network.\n";

// Accepts one to five digits and nothing else, so signs, spaces and trailing text are refused.
// Five digits cannot overflow an int: "8443" gives 8443, while "70000" is read in full and then
// fails the range check. 0 is allowed and means a free port.
std::optional<int> parse_port(std::string_view text) {
    int port = -1;
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    std::from_chars(text.data(), text.data() + text.size(), port);
    if (port < 0 || port > 65535) return std::nullopt;
    return port;
}

// Returns 2 so that main can return the result directly; failures at run time end with 1 instead.
int usage_error(const std::string& message) {
    std::cerr << "velnor-devservice: " << message << "\n" << USAGE;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8443;
    std::filesystem::path state_dir = ".devservice";
    bool init_only = false;
    std::optional<std::string> command;
    velnor::dev::ScanTarget scan_target;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" || arg == "--state-dir") {
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            // Advancing i here consumes the value, so the loop does not look at it as an argument
            // of its own.
            const std::string_view value = argv[++i];
            if (arg == "--state-dir") {
                if (value.empty()) return usage_error("--state-dir needs a directory");
                state_dir = value;
            } else if (auto number = parse_port(value)) {
                port = *number;
            } else {
                return usage_error("--port needs a number from 0 to 65535, not '" +
                                   std::string(value) + "'");
            }
        } else if (arg == "--init-only") {
            init_only = true;
        } else if (!command && (arg == "request-scan" || arg == "uids")) {
            command = arg;
            // Options come before the command; what follows request-scan is its target.
            if (arg == "request-scan" && i + 1 < argc) {
                // The next argument is taken as the target whatever it looks like. Without one,
                // scan_target keeps its default.
                const std::string_view which = argv[++i];
                if (which.empty()) return usage_error("request-scan needs a token or --all");
                if (which == "--all")
                    scan_target.kind = velnor::dev::ScanTarget::Kind::All;
                else
                    scan_target = {velnor::dev::ScanTarget::Kind::Token, std::string(which)};
            }
        } else if (command) {
            // Tested before --help, so after a command that option is refused like any other extra
            // argument.
            return usage_error("unexpected '" + std::string(arg) + "' after the command");
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else {
            return usage_error("unknown argument '" + std::string(arg) + "'");
        }
    }

    try {
        // Made absolute so that the CA path printed later can be used from another directory. It
        // is inside the try block because the call can throw.
        state_dir = std::filesystem::absolute(state_dir);
        if (command) {
            // Checked after the loop, because --init-only and the command may come in either
            // order.
            if (init_only) return usage_error("--init-only does not go with a command");
            // A command is a client of a service that already runs. It trusts the CA in the state
            // directory, so --state-dir and --port have to match the ones that service was started
            // with.
            const velnor::dev::Target target{.port = port, .ca_file = state_dir / "ca.pem"};
            if (*command == "uids") return velnor::dev::list_uids(target, std::cout, std::cerr);
            return velnor::dev::request_scan(target, scan_target, std::cout, std::cerr);
        }
        if (init_only) {
            const auto files = velnor::dev::ensure_pki(state_dir);
            std::cout << "CA certificate: " << files.ca_cert.string() << std::endl;
            return 0;
        }

        // Blocked before any thread starts, so only sigwait below receives them.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Threads inherit the mask of the thread that creates them, so this has to come before the
        // service is constructed. A signal that arrives during startup stays pending and is picked
        // up by sigwait afterwards.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        // The constructor returns only once the port is bound, so the lines printed below appear
        // when clients can connect.
        velnor::dev::DevService service({.state_dir = state_dir, .port = port, .log = &std::cout});
        std::cout << "CA certificate: " << service.ca_file().string() << std::endl;
        // Asks the service for the port, since with --port 0 the local variable still holds 0.
        std::cout << "Listening on https://localhost:" << service.port() << std::endl;
        std::cout << "Loopback addresses:";
        for (const std::string& address : service.addresses())
            std::cout << ' '
                      << (address.find(':') == std::string::npos ? address : '[' + address + ']');
        if (service.addresses().size() == 1) std::cout << " (this machine has no ::1)";
        std::cout << std::endl;
        std::cout << "Development only: the control API is unauthenticated." << std::endl;

        int received = 0;
        // The main thread sleeps here until one of the two signals comes. Returning then destroys
        // the service, which stops it in an orderly way, and both signals end with exit code 0.
        sigwait(&stop_signals, &received);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velnor-devservice: " << e.what() << std::endl;
        return 1;
    }
}
