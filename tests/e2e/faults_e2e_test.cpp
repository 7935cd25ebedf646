// The program as built, under service and state faults: each fault passes,
// the bridge keeps serving, and the token goes nowhere but to the service.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>

#include "rig_e2e_fixture.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RIG_TOKEN;
using ::testing::StartsWith;
using Answer = dev::DevService::ScriptedAnswer;

constexpr const char* UID = "04-A2-2B-1C";

// A plain TCP listener on 127.0.0.1 that counts the connections it is
// offered and closes each at once.
class TcpListener {
  public:
    TcpListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~TcpListener() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++connections_;
                ::close(client);
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The peak resident memory of a process, in bytes.
size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

class ServiceFaults : public testing::RigE2EFixture {
  protected:
    void SetUp() override {
        RigE2EFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        rig_->insert_card({.uid = "04A22B1C"});
    }

    // After a fault the bridge still serves: a requested scan arrives, with
    // its log lines, and nothing was registered anew.
    void expect_scans_served() {
        EXPECT_EQ(request_scan(), std::string(UID)) << bridge_->output();
        EXPECT_TRUE(bridge_->wait_for_line("[NFC] Scan sent: 200", 20s)) << bridge_->output();
        EXPECT_TRUE(bridge_alive());
        EXPECT_EQ(count_requests("/api/bridge/register"), 0u);
        EXPECT_EQ(testing::read_file(token_file()), RIG_TOKEN);
    }
};

TEST_F(ServiceFaults, ServiceRefusingConnectionsForAWhile) {
    service_.reset();  // nothing listens on the service's port
    bridge_ = start_bridge();
    ASSERT_TRUE(bridge_->wait_for_line("[Bridge] Started", 20s)) << bridge_->output();
    ASSERT_TRUE(bridge_->wait_for_line("[NFC] Reader: ", 20s)) << bridge_->output();
    // The outage itself: the bridge rides it out.
    EXPECT_FALSE(bridge_->wait_exit(5s).has_value()) << bridge_->output();

    service_ = std::make_unique<dev::DevService>(service_options());
    service_->add_bridge(RIG_TOKEN, "desk");
    expect_scans_served();
}

TEST_F(ServiceFaults, PollThatIsNeverAnsweredTimesOutAndTheLoopGoesOn) {
    start_bridge_with_reader();
    ASSERT_TRUE(wait_for_more_polls(1));
    // Far longer than the poll's 5 s time-out.
    service_->script("/api/nfc/pending", {{.delay_ms = 60000}});
    ASSERT_TRUE(wait_for_more_polls(1));
    // Another poll long before the answer would come.
    ASSERT_TRUE(wait_for_more_polls(1, 40s)) << "the loop waited for the answer";
    expect_scans_served();
}

TEST_F(ServiceFaults, ConnectionsClosedMidAnswer) {
    start_bridge_with_reader();
    service_->script("/api/nfc/pending", {{.drop_connection = true}, {.drop_connection = true}});
    ASSERT_TRUE(wait_for_more_polls(3));
    EXPECT_EQ(bridge_->count_lines("[NFC]"), 1u) << "only the reader line: " << bridge_->output();

    // The dropped upload is logged; the scan stays pending, so the next
    // cycle reads and uploads again. No upload went out twice.
    service_->script("/api/nfc/scan", {{.drop_connection = true}});
    expect_scans_served();
    EXPECT_EQ(bridge_->count_lines("[NFC] Send error: "), 1u) << bridge_->output();
    EXPECT_EQ(count_requests("/api/nfc/scan"), bridge_->count_lines("[NFC] UID: "));
    EXPECT_EQ(service_->bridges().at(0).uids, std::vector<std::string>{UID});
}

TEST_F(ServiceFaults, ServerErrorsWithHtmlBodies) {
    const Answer html_error{.status = 500,
                            .body = "<html><body>Internal error</body></html>",
                            .content_type = "text/html"};
    start_bridge_with_reader();
    service_->script("/api/nfc/pending", {html_error, html_error});
    ASSERT_TRUE(wait_for_more_polls(3));
    EXPECT_EQ(bridge_->count_lines("[NFC] UID: "), 0u);

    service_->script("/api/nfc/scan", {html_error});
    expect_scans_served();
    EXPECT_EQ(bridge_->count_lines("[NFC] Scan sent: 500"), 1u) << bridge_->output();
}

TEST_F(ServiceFaults, HugeAnswersAreCutAtTheCap) {
    const Answer huge{.body = R"({"pending":true,"pad":")", .body_repeat_bytes = 50u << 20};
    start_bridge_with_reader();
    service_->script("/api/nfc/pending", {huge, huge});
    ASSERT_TRUE(wait_for_more_polls(3));
    EXPECT_EQ(bridge_->count_lines("[NFC] UID: "), 0u);

    // Of the upload's answer only the status is used: the rest is left
    // unread, and the scan counts as sent.
    service_->script("/api/nfc/scan", {huge});
    expect_scans_served();
    // The scripted answer stored nothing, so the scan was sent again.
    EXPECT_TRUE(bridge_->wait_for_count("[NFC] Scan sent: 200", 2, 20s)) << bridge_->output();
    EXPECT_EQ(bridge_->count_lines("[NFC] Send error: "), 0u) << bridge_->output();
    // Had any of the three answers been taken whole, the peak would be past it.
    EXPECT_LT(peak_memory(bridge_->pid()), size_t{50} << 20);
}

TEST_F(ServiceFaults, MalformedPendingAnswersAreIgnored) {
    start_bridge_with_reader();
    service_->script("/api/nfc/pending",
                     {{.body = "{\"pending\":true,\"note\":\"\xff\xfe\"}"},
                      {.body = "{\"pending\":\"\xc3\x28\"}"},
                      {.body = R"({"pending":)" + std::string(100000, '[')},
                      {.body = R"({"pending":false,"deep":)" + std::string(100000, '[') +
                               std::string(100000, ']') + "}"}});
    ASSERT_TRUE(wait_for_more_polls(5));
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);
    EXPECT_EQ(bridge_->count_lines("[NFC] UID: "), 0u) << bridge_->output();
    expect_scans_served();
}

TEST_F(ServiceFaults, RedirectsOfTheUploadAreNotFollowed) {
    TcpListener plain;
    dev::DevService elsewhere({.state_dir = {},
                               .port = 0,
                               .cert_file = std::string(VELNOR_TEST_PKI) + "/server.pem",
                               .key_file = std::string(VELNOR_TEST_PKI) + "/server.key"});
    start_bridge_with_reader();
    service_->script(
        "/api/nfc/scan",
        {{.status = 307,
          .location = "http://127.0.0.1:" + std::to_string(plain.port()) + "/api/nfc/scan"},
         {.status = 308,
          .location = "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/nfc/scan"}});
    expect_scans_served();
    EXPECT_EQ(bridge_->count_lines("[NFC] Scan sent: 307"), 1u) << bridge_->output();
    EXPECT_EQ(bridge_->count_lines("[NFC] Scan sent: 308"), 1u) << bridge_->output();
    EXPECT_EQ(plain.connections(), 0);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ServiceFaults, StopWhileExchangesHangEndsWithStatusZero) {
    start_bridge_with_reader();
    service_->script("/api/nfc/pending", {{.delay_ms = 120000}});
    ASSERT_TRUE(wait_for_more_polls(1));  // the poll thread now hangs in its exchange
    service_->script("/api/nfc/reader_status", {{.delay_ms = 120000}});
    const size_t reports_before = count_requests("/api/nfc/reader_status");

    bridge_->send_signal(SIGTERM);
    // The last report runs into its 5 s time-out; then the process ends,
    // abandoning the hanging poll.
    EXPECT_EQ(bridge_->wait_exit(15s), 0) << bridge_->output();
    ASSERT_EQ(count_requests("/api/nfc/reader_status"), reports_before + 1);
    const auto last = reports().back();
    EXPECT_EQ(last.at("reader"), false);
    EXPECT_EQ(last.at("reader_name"), "");
}

// ---- State faults: the program with broken state files ----

class StateFaults : public testing::E2EFixture {
  protected:
    std::filesystem::path state_dir() const { return home_.path() / ".velnor"; }
};

TEST_F(StateFaults, UnstorableDeviceIdIsFreshInEveryReport) {
    service_->add_bridge("state-token", "desk");
    std::filesystem::create_directories(state_dir() / "device_id");  // where the file should be
    testing::write_file(token_file(), "state-token");
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", 1, 20s));
    bridge->send_signal(SIGTERM);
    ASSERT_EQ(bridge->wait_exit(20s), 0) << bridge->output();

    const auto sent = reports();
    ASSERT_GE(sent.size(), 2u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> identities;
    for (const auto& report : sent) {
        const auto id = report.at("device_id").get<std::string>();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        identities.insert(id);
    }
    EXPECT_EQ(identities.size(), sent.size()) << "an identity was reused";
    EXPECT_TRUE(std::filesystem::is_directory(state_dir() / "device_id"));
    EXPECT_THAT(bridge->output(), Not(HasSubstr("state-token")));
}

TEST_F(StateFaults, HomeUnusableForTheTokenLeavesAnIdleBridge) {
    // A regular file where the state directory should be: it stops root too.
    testing::write_file(state_dir(), "not a directory");
    auto bridge = start_bridge();
    EXPECT_EQ(bridge->wait_exit(20s), 0) << bridge->output();

    const auto lines = bridge->lines();
    ASSERT_GE(lines.size(), 6u) << bridge->output();
    EXPECT_THAT(lines[4], StartsWith("[Bridge] Registration failed: "));
    EXPECT_EQ(lines[5], "[Bridge] No token \xE2\x80\x94 cannot start");
    EXPECT_EQ(count_requests("/api/bridge/register"), 1u);
    // The token the service issued was lost, and written nowhere.
    const auto issued = service_->tokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_THAT(bridge->output(), Not(HasSubstr(issued[0])));
    EXPECT_EQ(testing::read_file(state_dir()), "not a directory");
    // An idle bridge polls nothing; only the last report of the shutdown goes out.
    EXPECT_EQ(count_requests("/api/nfc/pending"), 0u);
    EXPECT_EQ(count_requests("/api/nfc/reader_status"), 1u);
}

}  // namespace
}  // namespace velnor
