// The program as built, reaching the development service through a real
// HTTP proxy (tinyproxy) that asks for a password, as an office proxy does.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "e2e_fixture.hpp"
#include "rig_e2e_fixture.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* PROXY_PASSWORD = "pr0xy-secret";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port nothing listens on just now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// tinyproxy on 127.0.0.1, in this process's network namespace, with its
// configuration and log in a directory of its own.
class Tinyproxy {
  public:
    Tinyproxy() : port_(free_port()) {
        testing::write_file(dir_.path() / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                                                "\n"
                                                                "Listen 127.0.0.1\n"
                                                                "Timeout 60\n"
                                                                "LogFile \"" +
                                                                log_file().string() +
                                                                "\"\n"
                                                                "LogLevel Connect\n"
                                                                "MaxClients 20\n"
                                                                "BasicAuth bridge " +
                                                                PROXY_PASSWORD + "\n");
        testing::ChildProcess::Options options;
        options.argv = {VELNOR_TINYPROXY, "-d", "-c", (dir_.path() / "tinyproxy.conf").string()};
        options.capture_stderr = true;
        process_ = std::make_unique<testing::ChildProcess>(std::move(options));
        // Ready once it accepts; it says nothing on its own when it is.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!accepts_connections(port_)) {
            if (process_->wait_exit(10ms) || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("tinyproxy did not start: " + process_->output());
        }
    }

    // Ends it by its process id and waits until it is gone.
    void stop() { process_.reset(); }

    std::uint16_t port() const { return port_; }
    std::string url_with_password() const {
        return "http://bridge:" + std::string(PROXY_PASSWORD) +
               "@127.0.0.1:" + std::to_string(port_);
    }
    std::filesystem::path log_file() const { return dir_.path() / "tinyproxy.log"; }
    std::string log() const {
        return std::filesystem::exists(log_file()) ? testing::read_file(log_file()) : "";
    }

  private:
    testing::TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<testing::ChildProcess> process_;
};

// The proxy as libcurl's variable names it, and nothing inherited that
// would send the service around it or elsewhere.
std::map<std::string, std::string> proxy_environment(const std::string& proxy_url) {
    return {{"https_proxy", proxy_url}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
            {"ALL_PROXY", ""},          {"no_proxy", ""},    {"NO_PROXY", ""}};
}

const std::string SERVICE_CONNECT =
    "CONNECT localhost:" + std::to_string(VELNOR_E2E_PORT) + " HTTP/1.1";

class BehindAProxy : public testing::E2EFixture {
  protected:
    std::unique_ptr<testing::ChildProcess> start_bridge_through(const std::string& proxy_url) {
        return start_bridge({}, proxy_environment(proxy_url));
    }
};

TEST_F(BehindAProxy, RegistrationAndReportsGoThroughItsTunnel) {
    Tinyproxy proxy;
    auto bridge = start_bridge_through(proxy.url_with_password());
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", 1, 20s));
    EXPECT_EQ(count_requests("/api/bridge/register"), 1u);
    EXPECT_THAT(bridge->lines(), ::testing::Contains("[Bridge] Registered: windows-E2E-DESK"));
    // Every connection to the service is a tunnel through the proxy.
    EXPECT_THAT(proxy.log(), HasSubstr("Request (file descriptor")) << proxy.log();
    EXPECT_THAT(proxy.log(), HasSubstr(SERVICE_CONNECT)) << proxy.log();
    EXPECT_THAT(proxy.log(), Not(HasSubstr("GET /api"))) << "a request in clear text";
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
    EXPECT_THAT(bridge->output(), Not(HasSubstr(PROXY_PASSWORD)));
}

// A failed registration is said at once; the unreachable service of a
// running bridge, once it has held (ReaderBehindAProxy below).
TEST_F(BehindAProxy, ItsFailureIsNamedWhenItIsDown) {
    Tinyproxy proxy;
    const std::string url = proxy.url_with_password();
    const std::string named = "127.0.0.1 port " + std::to_string(proxy.port());
    proxy.stop();

    auto bridge = start_bridge_through(url);
    const auto line = bridge->wait_for_line("[Bridge] Registration failed: ", 20s);
    ASSERT_TRUE(line) << bridge->output();
    EXPECT_THAT(*line, HasSubstr(named));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(20s), 0);
    EXPECT_TRUE(service_->requests().empty()) << "went around the proxy";
    EXPECT_THAT(bridge->output(), Not(HasSubstr(PROXY_PASSWORD)));
}

TEST_F(BehindAProxy, APasswordInAnAddressItCannotUseIsNeverLogged) {
    auto bridge =
        start_bridge_through("socks9://bridge:" + std::string(PROXY_PASSWORD) + "@127.0.0.1:1");
    const auto line = bridge->wait_for_line("[Bridge] Registration failed: ", 20s);
    ASSERT_TRUE(line) << bridge->output();
    EXPECT_THAT(*line, HasSubstr("socks9://127.0.0.1:1"));
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(20s), 0);
    EXPECT_THAT(bridge->output(), Not(HasSubstr(PROXY_PASSWORD)));
}

TEST_F(BehindAProxy, TheTunnelKeepsTheTrustRules) {
    const dev::DevService& impostor = replace_service_with_impostor();
    Tinyproxy proxy;
    auto bridge = start_bridge_through(proxy.url_with_password());
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Registration failed: ", 20s)) << bridge->output();
    // A refused certificate may pass (a wrong clock, say): it is tried again
    // in the background until the user ends the program.
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(20s), 0);
    EXPECT_THAT(proxy.log(), HasSubstr(SERVICE_CONNECT)) << proxy.log();
    EXPECT_TRUE(impostor.requests().empty());
}

// With a reader (the PC/SC rig): polls and a tag's upload.
class ReaderBehindAProxy : public testing::RigE2EFixture {};

TEST_F(ReaderBehindAProxy, PollsAndUploadsGoThroughItsTunnels) {
    Tinyproxy proxy;
    bridge_ = start_bridge({}, proxy_environment(proxy.url_with_password()));
    ASSERT_TRUE(bridge_->wait_for_line(std::string("[NFC] Reader: ") + testing::RIG_READER, 20s))
        << bridge_->output();
    ASSERT_TRUE(wait_for_more_polls(1)) << bridge_->output();
    rig_->insert_card({.uid = "04A22B1C"});
    EXPECT_EQ(request_scan(), std::string("04-A2-2B-1C")) << bridge_->output();
    EXPECT_THAT(proxy.log(), HasSubstr(SERVICE_CONNECT)) << proxy.log();
    EXPECT_THAT(proxy.log(), Not(HasSubstr("POST /api"))) << "a request in clear text";

    // The proxy gone: once the failed polls have held, the line names it.
    const std::string named = "127.0.0.1 port " + std::to_string(proxy.port());
    proxy.stop();
    const auto line = bridge_->wait_for_line("[Bridge] Service unreachable: ", 60s);
    ASSERT_TRUE(line) << bridge_->output();
    EXPECT_THAT(*line, HasSubstr(named));
    bridge_->send_signal(SIGTERM);
    EXPECT_EQ(bridge_->wait_exit(10s), 0);
    EXPECT_THAT(bridge_->output(), Not(HasSubstr(PROXY_PASSWORD)));
}

}  // namespace
}  // namespace velnor
