// The rig for the Windows build under Wine: pcscd, vpcd and velnor-vcard
// run on the Linux side, driven by rig.sh through the rig's control server
// (tests/windows/rig_control.py) on 127.0.0.1:$VELNOR_RIG_CONTROL. Wine's
// winscard reaches that pcscd through PCSCLITE_CSOCK_NAME, which the harness
// sets before Wine starts. Each request is one line on a connection of its
// own; the answer is "ok" or "error <text>".
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rig/pcsc_rig.hpp"

namespace velnor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto STARTUP_TIMEOUT = 10s;

class Socket {
  public:
    Socket() : handle_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    ~Socket() {
        if (handle_ != INVALID_SOCKET) closesocket(handle_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return handle_; }

  private:
    SOCKET handle_;
};

int control_port() {
    const char* text = std::getenv("VELNOR_RIG_CONTROL");
    const int port = text ? std::atoi(text) : 0;
    if (port <= 0 || port > 65535) {
        throw std::runtime_error(
            "PC/SC rig: VELNOR_RIG_CONTROL names no port (run scripts/windows-test.sh)");
    }
    return port;
}

// Sends one request and returns once the control server has carried it out.
void request(const std::string& line) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("PC/SC rig: WSAStartup failed");
    Socket socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(control_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket.get() == INVALID_SOCKET ||
        connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("PC/SC rig: the control server does not answer");
    }
    const std::string sent = line + "\n";
    if (send(socket.get(), sent.data(), static_cast<int>(sent.size()), 0) !=
        static_cast<int>(sent.size())) {
        throw std::runtime_error("PC/SC rig: cannot send " + line);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const int got = recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
        if (answer.size() > 64 * 1024) break;
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer != "ok") {
        throw std::runtime_error("PC/SC rig: " + line + ": " +
                                 (answer.empty() ? std::string("no answer") : answer));
    }
}

std::string socket_from_environment() {
    const char* path = std::getenv("PCSCLITE_CSOCK_NAME");
    return path ? path : "";
}

}  // namespace

std::optional<std::string> PcscRig::unavailable_reason() {
    // Under the harness the rig is always there; without it the tests fail
    // (request() says why) rather than skip.
    return std::nullopt;
}

PcscRig::PcscRig() : socket_path_(socket_from_environment()) {}

PcscRig::~PcscRig() {
    try {
        stop();
    } catch (const std::exception&) {
        // The harness stops the rig at its end too.
    }
}

void PcscRig::fail(const std::string& what) {
    throw std::runtime_error("PC/SC rig: " + what);
}

void PcscRig::start(bool with_reader) {
    if (holder_ > 0) fail("already started");
    request(with_reader ? "start" : "start --no-reader");
    holder_ = 1;
    pcscd_ = 1;
    with_reader_ = with_reader;
    if (!wait_until(service_up, STARTUP_TIMEOUT)) fail("pcscd does not answer through winscard");
    if (with_reader && !wait_for_reader(RIG_READER, STARTUP_TIMEOUT)) {
        fail("winscard does not list the virtual reader");
    }
}

void PcscRig::restart(bool with_reader) {
    if (holder_ <= 0) fail("restart before start");
    request(with_reader ? "restart" : "restart --no-reader");
    with_reader_ = with_reader;
    if (!wait_until(service_up, STARTUP_TIMEOUT)) fail("pcscd does not answer through winscard");
    if (with_reader && !wait_for_reader(RIG_READER, STARTUP_TIMEOUT)) {
        fail("winscard does not list the virtual reader");
    }
    if (with_reader && vcard_ > 0 && !wait_for_card(RIG_READER, true, STARTUP_TIMEOUT)) {
        fail("the card did not come back after the pcscd start");
    }
}

void PcscRig::stop() {
    if (holder_ <= 0) return;
    holder_ = pcscd_ = vcard_ = -1;
    with_reader_ = false;
    request("stop");
}

void PcscRig::insert_card(const VcardOptions& options) {
    if (holder_ <= 0) fail("insert_card before start");
    std::string line = "card --uid " + options.uid;
    if (!options.status_word.empty()) line += " --sw " + options.status_word;
    if (options.short_answer) line += " --short";
    if (options.delay_ms > 0) line += " --delay-ms " + std::to_string(options.delay_ms);
    request(line);
    vcard_ = 1;
    if (with_reader_ && !wait_for_card(RIG_READER, true, STARTUP_TIMEOUT)) {
        fail("winscard does not see the card");
    }
}

void PcscRig::remove_card() {
    request("remove-card");
    vcard_ = -1;
    if (with_reader_ && !wait_for_card(RIG_READER, false, STARTUP_TIMEOUT)) {
        fail("the card is still present after the virtual card ended");
    }
}

}  // namespace velnor::testing
