// velnor-vcard: a contactless tag for the vsmartcard vpcd driver. It connects
// to vpcd over TCP and answers GET DATA with a configured UID. The card is in
// the field while the connection is up; killing the process removes it.
//
// Wire format both ways: a 2-byte big-endian length, then the payload. vpcd
// sends one-byte control messages (00 off, 01 on, 02 reset, 04 get ATR);
// anything longer is an APDU.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Contactless storage card, as a PC/SC reader reports it for a MIFARE tag.
const Bytes ATR{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
const Bytes GET_UID{0xFF, 0xCA, 0x00, 0x00, 0x00};

struct Options {
    int port = 0;
    Bytes uid;
    std::optional<Bytes> status_word;  // answered instead of UID + 90 00
    bool short_answer = false;
    int delay_ms = 0;
    bool check_only = false;  // validate the options and exit
};

std::optional<Bytes> parse_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "velnor-vcard: %s\n"
                 "usage: velnor-vcard --port N [--uid HEX] [--sw HEX4] [--short] "
                 "[--delay-ms N] [--check]\n",
                 why);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(std::string(value()).c_str());
        } else if (arg == "--uid") {
            auto uid = parse_hex(value());
            if (!uid) usage("--uid needs hex digit pairs");
            options.uid = *uid;
        } else if (arg == "--sw") {
            auto sw = parse_hex(value());
            if (!sw || sw->size() != 2) usage("--sw needs four hex digits");
            options.status_word = sw;
        } else if (arg == "--short") {
            options.short_answer = true;
        } else if (arg == "--check") {
            options.check_only = true;
        } else if (arg == "--delay-ms") {
            options.delay_ms = std::atoi(std::string(value()).c_str());
        } else {
            usage("unknown option");
        }
    }
    if (options.port <= 0 || options.port > 65535) usage("--port is required");
    return options;
}

Bytes answer_apdu(const Options& options, const Bytes& apdu) {
    if (apdu != GET_UID) return {0x6D, 0x00};
    if (options.short_answer) return {0x90};
    if (options.status_word) return *options.status_word;
    Bytes answer = options.uid;
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

// vpcd writes length and payload separately; without these each exchange
// waits on delayed ACKs. Quick-ack is not sticky, so it is renewed per read.
void set_quick(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        set_quick(fd);  // before every wait: vpcd's payload follows its length
        ssize_t got = recv(fd, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_message(int fd, const Bytes& payload) {
    Bytes message{static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size() & 0xFF)};
    message.insert(message.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to_vpcd(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("velnor-vcard: socket");
            std::exit(1);
        }
        set_quick(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        // vpcd is not listening yet (pcscd starting, restarting or without reader).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Serves one connection until vpcd closes it.
void serve(int fd, const Options& options) {
    for (;;) {
        std::uint8_t length_bytes[2];
        if (!read_all(fd, length_bytes, 2)) return;
        Bytes payload(static_cast<std::size_t>(length_bytes[0]) << 8 | length_bytes[1]);
        if (!read_all(fd, payload.data(), payload.size())) return;
        set_quick(fd);
        if (payload.size() == 1) {
            // Power off, power on and reset need no answer.
            if (payload[0] == 0x04 && !write_message(fd, ATR)) return;
            continue;
        }
        if (options.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
        }
        if (!write_message(fd, answer_apdu(options, payload))) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (options.check_only) return 0;
    for (;;) {
        int fd = connect_to_vpcd(options.port);
        serve(fd, options);
        close(fd);
    }
}
