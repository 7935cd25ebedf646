// The development service over real HTTPS, with libcurl verifying its
// certificate, as the bridge does.
#include "devservice/devservice.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "common/openssl.hpp"
#include "process.hpp"
#include "service/exchanges.hpp"

namespace velnor::dev {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;

// Put before a token, it makes the complete header line that the requests below send.
const std::string TOKEN = std::string(TOKEN_HEADER) + ": ";

// Two levels of result: the code says whether the exchange itself worked, the status what the
// service answered. Without an answer the status stays 0.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body, headers;
    std::string peer;  // the address connected to
    // Parses with exceptions off: a body that is no JSON gives a discarded value, which fails the
    // comparison in the test where an exception would end it.
    json as_json() const { return json::parse(body, nullptr, false); }
};

// One curl handle: its connection is kept alive between requests.
class Client {
  public:
    // keep_cookies: curl's cookie engine on, as a client that keeps sessions has it.
    // address: where "localhost" leads, written as in a URL.
    Client(int port, const fs::path& ca, bool keep_cookies = false,
           const std::string& address = "127.0.0.1")
        : ca_(ca.string()), port_(port), keep_cookies_(keep_cookies) {
        // A static local is initialised once even when several threads arrive together, which
        // matters because some tests make clients on a second thread.
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        EXPECT_TRUE(initialised);
        curl_ = curl_easy_init();
        // Straight to that address, whatever the resolver would try first.
        const std::string entry = "localhost:" + std::to_string(port) + ":" + address;
        // The list takes its own copy of the text, so the local string may go. The list itself
        // must live as long as the handle uses it.
        resolve_ = curl_slist_append(nullptr, entry.c_str());
    }
    ~Client() {
        // The handle goes first, as it still refers to the list.
        curl_easy_cleanup(curl_);
        curl_slist_free_all(resolve_);
    }
    // The handle and the list are raw owned pointers, and a copy would free them twice. client()
    // can still return one by value, because the object is built in place.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs one exchange and blocks until it ends. A method other than POST is sent as a GET,
    // and the body is then not used.
    Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
        Reply reply;
        // The URL keeps the name localhost although the address is fixed, so the certificate is
        // checked against that name whichever address is connected to.
        const std::string url = "https://localhost:" + std::to_string(port_) + path;
        curl_slist* header_list = nullptr;
        for (const auto& header : headers)
            header_list = curl_slist_append(header_list, header.c_str());
        // No curl_easy_reset: libcurl 7.88 loses the cookie-file list there
        // (a leak), and the cookie engine must stay on for a keeping client.
        // Every option that differs between requests is set each time.
        if (keep_cookies_ && !cookie_engine_on_) {
            curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
            cookie_engine_on_ = true;
        }
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
        // Set even when the list is null: the handle would otherwise keep the pointer from the
        // request before, whose list has been freed.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_list);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append);
        // The callbacks write straight into the local reply, so the pointers are valid for this
        // call alone and are set again for the next.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &append);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        if (method == "POST") {
            // libcurl does not copy this text; the caller's string lives until the exchange is
            // over. The size is given so that a zero byte would not end the body.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        } else {
            // Turns a handle that has just sent a POST back to GET.
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // The text belongs to the handle, so it is copied into the reply.
        if (char* peer = nullptr;
            curl_easy_getinfo(curl_, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer)
            reply.peer = peer;
        // Freed after the exchange, since libcurl reads the list while it runs.
        curl_slist_free_all(header_list);
        return reply;
    }

    Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return request("GET", path, "", headers);
    }
    // The headers come by value because one is added here. Without the JSON content type the
    // control paths answer 415.
    Reply post_json(const std::string& path, const json& body,
                    std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json");
        return request("POST", path, body.dump(), headers);
    }

  private:
    // Serves both the body and the headers. Returning anything other than the number of bytes
    // offered would make libcurl abort the transfer.
    static size_t append(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    std::string ca_;
    int port_;
    bool cookie_engine_on_ = false;
    bool keep_cookies_;
    CURL* curl_ = nullptr;
    curl_slist* resolve_ = nullptr;
};

class DevServiceTest : public ::testing::Test {
  protected:
    // Declared before the service, so that the service stops while its state directory still
    // exists.
    TempDir dir;
    // Port 0 lets the system pick a free one, so tests can run side by side; service.port() tells
    // which.
    DevService service{{.state_dir = dir.path() / "state", .port = 0}};

    // A new client means a new connection, and several tests depend on the difference between that
    // and one client used again.
    Client client() { return Client(service.port(), service.ca_file()); }
};

TEST_F(DevServiceTest, RegistrationIssuesATokenPerBridge) {
    Client c = client();
    const Reply first = c.post_json("/api/bridge/register", {{"name", "windows-PC1"}});
    const Reply second = c.post_json("/api/bridge/register", {{"name", "windows-PC2"}});
    ASSERT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    const json answer = first.as_json();
    const std::string token = answer.value("token", "");
    // 32 hex digits in small letters, and the whole text must match, so a longer token fails too.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(answer.value("name", ""), "windows-PC1");
    EXPECT_NE(second.as_json().value("token", ""), token);
    // The tokens are listed in the order of registration, which lets other tests use an index to
    // pick a bridge.
    EXPECT_EQ(service.tokens(), (std::vector<std::string>{token, second.as_json()["token"]}));

    const auto recorded = service.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/api/bridge/register");
    EXPECT_EQ(json::parse(recorded[0].body), json({{"name", "windows-PC1"}}));
    // Found although it was sent as "Content-Type": the lookup in a record ignores case.
    EXPECT_EQ(recorded[0].header("content-type"), "application/json");
}

TEST_F(DevServiceTest, MalformedBodiesAreBadRequests) {
    service.add_bridge("token-1", "windows-PC1");
    Client c = client();
    const std::vector<std::string> known{TOKEN + "token-1"};
    struct Case {
        std::string path, body;
    };
    // The bodies go wrong in different ways: no JSON at all, a list where an object is due, a
    // missing field, a field of the wrong type, and numbers out of range such as the status 42 or
    // a delay of -1.
    const std::vector<Case> cases = {
        {"/api/bridge/register", "not json"},
        {"/api/bridge/register", R"(["windows-PC1"])"},
        {"/api/bridge/register", R"({"label": "x"})"},
        {"/api/bridge/register", R"({"name": 7})"},
        {"/api/nfc/scan", R"({"uid": null})"},
        {"/api/nfc/scan", "{"},
        {"/api/nfc/reader_status", R"({"reader": "yes", "reader_name": "", "device_name": "",
                                       "device_id": "", "platform": ""})"},
        {"/api/nfc/reader_status", R"({"reader": true})"},
        {"/control/pending", R"({"pending": 1})"},
        {"/control/pending", R"({"pending": true, "token": 5})"},
        {"/control/script", R"({"path": "/x", "answers": {}})"},
        {"/control/script", R"({"path": "/x", "answers": [{"status": "200"}]})"},
        {"/control/script", R"({"path": "/x", "answers": [{"status": 42}]})"},
        {"/control/script", R"({"path": "/x", "answers": [{"delay_ms": -1}]})"},
        {"/api/dev/request-scan", R"({"token": ["token-1"]})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path + " " + test.body);
        // The token is a known one, so the answer is 400 for the body and not 401 for the token.
        const Reply reply = c.request("POST", test.path, test.body,
                                      {TOKEN + "token-1", "Content-Type: application/json"});
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.as_json().contains("error")) << reply.body;
    }
    EXPECT_EQ(service.bridges().size(), 1u) << "no bad registration was kept";
    // Checked after the whole round: a bad scan or report must leave the bridge as it was, with
    // nothing half stored.
    EXPECT_TRUE(service.bridges()[0].uids.empty());
    EXPECT_FALSE(service.bridges()[0].reader_state);
}

// A client that kept cookies would send the session back; the bridge's own
// tests rely on that to see that it keeps none.
TEST_F(DevServiceTest, AnswersSetASessionCookieThatAKeepingClientSendsBack) {
    service.add_bridge("token-1", "windows-PC1");
    const std::vector<std::string> known{TOKEN + "token-1"};
    Client keeping(service.port(), service.ca_file(), true);
    // The elements of a braced list are evaluated from left to right, so the first request goes
    // out before the client has a cookie, and the later ones follow it.
    const std::vector<Reply> answers = {
        keeping.get("/api/nfc/pending", known),
        keeping.post_json("/api/nfc/scan", {{"uid", "04"}}, known),
        keeping.post_json("/api/nfc/reader_status", json::object(), known),
        keeping.post_json("/api/bridge/register", {{"name", "n"}}),
        keeping.get("/management"),
    };
    for (const Reply& reply : answers) {
        EXPECT_TRUE(std::regex_search(
            reply.headers, std::regex("Set-Cookie: velnor_session=[0-9a-f]{32}; Path=/; Secure")))
            << reply.headers;
    }
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), answers.size());
    EXPECT_FALSE(sent[0].header("Cookie"));
    // Starts at 1, because a cookie can be sent back from the second request on.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i].header("Cookie").value_or("").starts_with("velnor_session=")) << i;

    client().get("/api/nfc/pending", known);
    EXPECT_FALSE(service.requests().back().header("Cookie")) << "a fresh client sends none";
}

TEST_F(DevServiceTest, PendingScanAndReaderStatusFollowTheToken) {
    service.add_bridge("token-1", "windows-PC1");
    Client c = client();
    // Gives status and body together. A refused token is answered with 401 and a body that still
    // says "pending": false, so both have to be compared.
    auto pending = [&](const std::vector<std::string>& headers) {
        const Reply reply = c.get("/api/nfc/pending", headers);
        return std::pair(reply.status, reply.as_json());
    };
    const std::vector<std::string> known{TOKEN + "token-1"};
    const json no = {{"pending", false}}, yes = {{"pending", true}};

    EXPECT_EQ(pending(known), std::pair(200L, no));
    service.set_pending("token-1", true);
    EXPECT_EQ(pending(known), std::pair(200L, yes));
    EXPECT_EQ(pending({TOKEN + "other"}), std::pair(401L, no));
    EXPECT_EQ(pending({}), std::pair(401L, no));

    // Sent while a scan is pending. The refused upload must not be stored, which the list of one
    // UID near the end confirms.
    EXPECT_EQ(c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, {TOKEN + "other"}).status,
              401);
    const Reply scan = c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, known);
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.as_json(), json({{"ok", true}}));
    EXPECT_EQ(pending(known), std::pair(200L, no)) << "an uploaded UID clears the pending scan";

    // No token means every bridge. With a token the result says whether a bridge has it, hence the
    // false for "unknown".
    EXPECT_TRUE(service.set_pending(std::nullopt, true));
    EXPECT_EQ(pending(known), std::pair(200L, yes));
    EXPECT_FALSE(service.set_pending("unknown", true));

    const json record = {{"reader", true},
                         {"reader_name", "ACS ACR122U PICC Interface 00 00"},
                         {"device_name", "PC1"},
                         {"device_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                         {"platform", "Windows win32"}};
    EXPECT_EQ(c.post_json("/api/nfc/reader_status", record, {TOKEN + "other"}).status, 401);
    EXPECT_EQ(c.post_json("/api/nfc/reader_status", record, known).status, 200);

    const auto bridges = service.bridges();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0].uids, std::vector<std::string>{"04-A2-2B-1C"});
    ASSERT_TRUE(bridges[0].reader_state);
    EXPECT_TRUE(bridges[0].reader_state->reader);
    EXPECT_EQ(bridges[0].reader_state->reader_name, "ACS ACR122U PICC Interface 00 00");
    EXPECT_EQ(bridges[0].reader_state->device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST_F(DevServiceTest, ScriptedAnswersPlayInOrderThenNormalBehaviourReturns) {
    // 3145745 bytes, which is no multiple of three: 3 x 1048581 = 3145743, so the last "abc" is
    // cut to "ab". A body that was rounded to whole repeats would have the wrong size.
    constexpr std::size_t BIG = 3 * 1024 * 1024 + 17;
    // The answers are used up one per request to this path, whatever token the request has or
    // lacks.
    service.script("/api/nfc/pending",
                   {{.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
                    {.body = "abc", .body_repeat_bytes = BIG},
                    {.location = "https://elsewhere.example/"}});
    Client c = client();

    const Reply error_page = c.get("/api/nfc/pending");
    EXPECT_EQ(error_page.status, 500);
    EXPECT_EQ(error_page.body, "<html>oops</html>");
    EXPECT_NE(error_page.headers.find("Content-Type: text/html"), std::string::npos);

    const Reply streamed = c.get("/api/nfc/pending");
    EXPECT_EQ(streamed.status, 200);
    ASSERT_EQ(streamed.body.size(), BIG);
    std::string expected;
    while (expected.size() < BIG) expected += "abc";
    expected.resize(BIG);
    // Compared outside the macro's two-argument form, so that a failure does not print megabytes
    // of text.
    EXPECT_TRUE(streamed.body == expected) << "the body repeats \"abc\" across chunk boundaries";

    const Reply redirect = c.get("/api/nfc/pending");
    // The script gave a location and no status, and 302 comes of that. libcurl does not follow
    // redirects unless told to, so the client sees the answer itself.
    EXPECT_EQ(redirect.status, 302);
    EXPECT_NE(redirect.headers.find("Location: https://elsewhere.example/"), std::string::npos);

    // The three scripted answers are spent, and the ordinary handler refuses a request without a
    // token.
    EXPECT_EQ(c.get("/api/nfc/pending").status, 401);
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(DevServiceTest, DroppedConnectionFailsTheExchange) {
    service.add_bridge("token-1", "windows-PC1");
    service.script("/api/nfc/pending", {{.drop_connection = true}});
    const std::vector<std::string> known{TOKEN + "token-1"};

    // A fresh client for each request: on a new connection libcurl reports the drop as an error,
    // where on a reused one it would send the request again.
    const Reply dropped = client().get("/api/nfc/pending", known);
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(client().get("/api/nfc/pending", known).status, 200);
    EXPECT_EQ(service.requests().size(), 2u) << "the dropped request was recorded too";
}

// A client that resends on a fresh connection hides a drop from itself; the
// recorded requests still show it: the dropped one, then the resend on
// another connection.
TEST_F(DevServiceTest, DropOnAKeptAliveConnectionShowsInTheRecord) {
    service.add_bridge("token-1", "windows-PC1");
    const std::vector<std::string> known{TOKEN + "token-1"};
    Client kept = client();
    // Opens the connection that the next request finds alive, which is the condition for the
    // silent resend.
    ASSERT_EQ(kept.get("/api/nfc/pending", known).status, 200);
    service.script("/api/nfc/pending", {{.drop_connection = true}});
    EXPECT_EQ(kept.get("/api/nfc/pending", known).status, 200) << "libcurl resent it";

    const auto requests = service.requests();
    // Three records for two calls: the first poll, the dropped one and its resend.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].dropped);
    EXPECT_TRUE(requests[1].dropped);
    EXPECT_FALSE(requests[2].dropped);
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "the kept-alive one";
    EXPECT_NE(requests[2].connection, requests[1].connection) << "the resend's own";

    // The same record over HTTPS. It still has three entries, because requests to the control
    // paths are not written down.
    const json recorded = kept.get("/control/requests").as_json();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[1].at("dropped"), true);
    EXPECT_EQ(recorded[1].at("connection"), requests[1].connection);
}

// Connections end as a front end ends them, so clients meet closed ones.
TEST(DevServiceKeepAlive, AConnectionCarriesAtMostItsNumberOfRequests) {
    TempDir dir;
    DevService service{{.state_dir = dir.path(), .port = 0, .keep_alive_requests = 3}};
    Client kept(service.port(), service.ca_file());
    // With a limit of 3, requests 0, 1 and 2 share a connection and request 3 needs a new one. The
    // 401s count as well: a refused request uses up the connection like any other.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(kept.get("/api/nfc/pending").status, 401);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    EXPECT_NE(requests[3].connection, requests[0].connection);
}

// A socket listening on one loopback address, on the port given or one the
// system picked; none where the machine lacks the address or the port is taken.
class HeldPort {
  public:
    // Leaves the port empty unless the socket was made, bound, listening and asked for its
    // address, so having a port proves that it is held.
    explicit HeldPort(int family, int port = 0)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Large enough and aligned for either family's address, which is why one buffer can serve
        // both branches.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(static_cast<std::uint16_t>(port));
            // bind expects the length of the family's own structure and not that of the storage.
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
            in4.sin_family = AF_INET;
            in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4.sin_port = htons(static_cast<std::uint16_t>(port));
            length = sizeof in4;
        }
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        // The order matters: each step needs the one before, and the first failure stops the rest.
        // getsockname overwrites the storage, so afterwards it holds the port the system picked
        // when 0 was asked for.
        if (fd_ < 0 || ::bind(fd_, address, length) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, address, &length) != 0)
            return;
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    }
    // Also closes a socket that could not be bound, as it is open even when there is no port.
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::optional<int> port() const { return port_; }

  private:
    int fd_;
    std::optional<int> port_;
};

bool machine_has_ipv6_loopback() {
    // The temporary is destroyed at the end of the statement, so the probe does not keep the port.
    return HeldPort(AF_INET6).port().has_value();
}

constexpr const char* NO_IPV6_LOOPBACK =
    "this machine has no ::1, so the service listens on 127.0.0.1 alone";

// Clients that resolve localhost to ::1 first must find the service there,
// not whatever else might listen on that port.
TEST(DevServiceLoopback, AnswersOnBothLoopbackAddressesWithItsCertificate) {
    TempDir dir;
    DevService service{{.state_dir = dir.path(), .port = 0}};
    EXPECT_EQ(Client(service.port(), service.ca_file()).get("/api/nfc/pending").status, 401);
    if (!machine_has_ipv6_loopback()) {
        // Without ::1 the service must still start and name the one address it has; the rest of
        // the test needs the other.
        EXPECT_EQ(service.addresses(), std::vector<std::string>{"127.0.0.1"});
        GTEST_SKIP() << NO_IPV6_LOOPBACK;
    }
    EXPECT_EQ(service.addresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
    // The brackets belong to the notation for an IPv6 address in the resolve entry. The peer is
    // reported without them.
    const Reply over_ipv6 =
        Client(service.port(), service.ca_file(), false, "[::1]").get("/api/nfc/pending");
    EXPECT_EQ(over_ipv6.code, CURLE_OK) << curl_easy_strerror(over_ipv6.code);
    EXPECT_EQ(over_ipv6.status, 401);
    // Proves which way the request went; the status alone would be the same over 127.0.0.1.
    EXPECT_EQ(over_ipv6.peer, "::1");
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST(DevServiceLoopback, APortAnotherProgramHoldsOnEitherAddressFailsTheStart) {
    TempDir dir;
    // Expects the constructor to throw and its message to name the address that is taken, so the
    // two halves of the test cannot be mixed up.
    const auto start_fails_naming = [&](int port, const std::string& where) {
        try {
            DevService service({.state_dir = dir.path(), .port = port});
            ADD_FAILURE() << "started although " << where << " is taken";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot listen on " + where +
                                                       ": another program holds the port"));
        }
    };
    // Held until the end of the test, so the port is taken for the whole attempt.
    const HeldPort ipv4(AF_INET);
    ASSERT_TRUE(ipv4.port());
    start_fails_naming(*ipv4.port(), "127.0.0.1:" + std::to_string(*ipv4.port()));

    if (!machine_has_ipv6_loopback()) GTEST_SKIP() << NO_IPV6_LOOPBACK;
    // A port held on ::1 that is free on 127.0.0.1, where the start gets first.
    std::unique_ptr<HeldPort> ipv6;
    for (int tries = 0; tries < 20 && !ipv6; ++tries) {
        ipv6 = std::make_unique<HeldPort>(AF_INET6);
        if (!ipv6->port() || !HeldPort(AF_INET, *ipv6->port()).port()) ipv6.reset();
    }
    ASSERT_TRUE(ipv6) << "no port free on 127.0.0.1 could be held on ::1";
    const int port = *ipv6->port();
    start_fails_naming(port, "[::1]:" + std::to_string(port));
    // The failed start left nothing listening on 127.0.0.1.
    EXPECT_TRUE(HeldPort(AF_INET, port).port());
}

// Splits at the newlines. A last line without one still counts, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DevServiceUploads, AnUploadNoScanAskedForIsKeptMarkedAndLogged) {
    TempDir dir;
    // Declared before the service, which writes to it through a pointer and so must go first.
    std::ostringstream log;
    DevService service{{.state_dir = dir.path(), .port = 0, .log = &log}};
    service.add_bridge("token-1", "windows-PC1");
    Client c(service.port(), service.ca_file());
    const std::vector<std::string> known{TOKEN + "token-1"};
    // One scan is asked for. The first upload clears it, so the second, although its UID is the
    // same, comes unasked.
    service.set_pending("token-1", true);
    ASSERT_EQ(c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, known).status, 200);
    ASSERT_EQ(c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, known).status, 200)
        << "accepted, as a real service may";

    const auto bridge = service.bridges().at(0);
    EXPECT_EQ(bridge.uids, (std::vector<std::string>{"04-A2-2B-1C", "04-A2-2B-1C"}));
    // Runs parallel to the UIDs: the entry at an index tells whether the upload at that index had
    // been asked for.
    EXPECT_EQ(bridge.requested, (std::vector<bool>{true, false}));
    const std::string unrequested =
        "Unrequested upload: 04-A2-2B-1C from bridge windows-PC1 (no scan was pending)";
    // Exactly once: the upload that was asked for must not be logged in this way too.
    EXPECT_THAT(lines_of(log.str()), ::testing::Contains(unrequested).Times(1)) << log.str();
}

// What the bridge sent can be followed in the log without the polls
// burying it, and nothing a client sends can forge a line.
TEST(DevServiceLog, EachRequestIsOneLineAndPollsAreCounted) {
    TempDir dir;
    std::ostringstream log;
    const json report = {{"reader", false},
                         {"reader_name", ""},
                         {"device_name", "PC1"},
                         {"device_id", "id-1"},
                         {"platform", "Windows linux"}};
    {
        // Lives in an inner scope because the total of the polls is logged when it stops. Only
        // after that is the log complete and read without another thread writing to it.
        DevService service{{.state_dir = dir.path(), .port = 0, .log = &log}};
        service.add_bridge("token-1", "windows-PC1");
        const std::vector<std::string> known{TOKEN + "token-1"};
        Client c(service.port(), service.ca_file());
        // 250 polls give three lines: the first, the 100th and the 200th. The remaining 50 show up
        // in the total alone.
        for (int i = 0; i < 250; ++i) ASSERT_EQ(c.get("/api/nfc/pending", known).status, 200);
        ASSERT_EQ(c.post_json("/api/nfc/reader_status", report, known).status, 200);
        EXPECT_EQ(c.get("/nowhere%1B]0;TITLE%07%E2%80%A8").status, 404);
        service.script("/api/nfc/scan", {{.drop_connection = true}});
        // On a connection of its own, which libcurl does not try again.
        Client(service.port(), service.ca_file())
            .post_json("/api/nfc/scan", {{"uid", std::string(500, '4')}}, known);
        // The 251st poll. It gets no line of its own, although other requests came in between, and
        // raises the total in the last line.
        EXPECT_EQ(c.get("/api/nfc/pending", known).status, 200);
    }
    // The whole log in order, so an extra line fails as well. The long body is cut at 400 bytes:
    // {"uid":" takes 8, which leaves 392 fours. The full length is 8 + 500 + 2 = 510.
    EXPECT_THAT(lines_of(log.str()),
                ::testing::ElementsAre(
                    "GET /api/nfc/pending 200 (the first; from now on counted, a line every 100)",
                    "GET /api/nfc/pending: 100 so far, the last 200",
                    "GET /api/nfc/pending: 200 so far, the last 200",
                    "POST /api/nfc/reader_status 200 " + report.dump(),
                    "GET /nowhere\\x1B]0;TITLE\\x07\\u2028 404",
                    "POST /api/nfc/scan dropped (scripted) {\"uid\":\"" +
                        std::string(400 - 8, '4') + "... (510 bytes in all)",
                    "GET /api/nfc/pending: 251 in all, the last 200"));
}

TEST_F(DevServiceTest, DelayedAnswerDoesNotHoldUpOtherRequests) {
    service.script("/api/nfc/pending", {{.body = R"({"pending": true})", .delay_ms = 1500}});
    // Taken before the request starts, so the time measured at the end includes the whole delay.
    const auto sent = std::chrono::steady_clock::now();
    // On a thread and a client of its own, because a request blocks its caller and a curl handle
    // serves one transfer at a time.
    auto delayed = std::async(std::launch::async, [&] { return client().get("/api/nfc/pending"); });
    // Waits until the first request has arrived. Otherwise the second might be answered before the
    // delay had begun, and the test would show nothing.
    ASSERT_TRUE(service.wait_for([](const auto& requests) { return !requests.empty(); }, 5s));

    EXPECT_EQ(client().get("/management").status, 200);
    EXPECT_EQ(delayed.wait_for(0s), std::future_status::timeout)
        << "the second request was answered while the first was held";

    const Reply reply = delayed.get();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.as_json(), json({{"pending", true}}));
}

TEST_F(DevServiceTest, ControlApiScriptsAndReportsOverHttps) {
    service.add_bridge("token-1", "windows-PC1");
    Client c = client();
    const std::vector<std::string> known{TOKEN + "token-1"};

    EXPECT_EQ(c.post_json("/control/pending", {{"pending", true}}).status, 200);
    EXPECT_EQ(c.get("/api/nfc/pending", known).as_json(), json({{"pending", true}}));
    // An unknown token is 404 here and not 401: it names the bridge to act on and does not
    // identify the caller.
    EXPECT_EQ(c.post_json("/control/pending", {{"token", "nobody"}, {"pending", true}}).status,
              404);
    // The body is good JSON, so the content type alone is the ground for refusing it.
    EXPECT_EQ(
        c.request("POST", "/control/pending", R"({"pending": false})", {"Content-Type: text/plain"})
            .status,
        415);

    // The innermost pairs form one object and the braces around them a list, so this scripts a
    // single answer.
    const json script = {
        {"path", "/api/nfc/scan"},
        {"answers", {{{"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}}}}};
    EXPECT_EQ(c.post_json("/control/script", script).status, 200);
    // A key that the script does not know is refused and not ignored, so a mistyped name cannot
    // turn into an answer with default values.
    EXPECT_EQ(
        c.post_json("/control/script", {{"path", "/x"}, {"answers", {{{"stauts", 1}}}}}).status,
        400);
    const Reply busy = c.post_json("/api/nfc/scan", {{"uid", "04"}}, known);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");

    const json requests = c.get("/control/requests").as_json();
    ASSERT_TRUE(requests.is_array());
    // The poll and the scripted upload. The five control requests before them and between them are
    // left out.
    ASSERT_EQ(requests.size(), 2u) << "control requests are not recorded: " << requests.dump();
    EXPECT_EQ(requests[0]["path"], "/api/nfc/pending");
    EXPECT_EQ(requests[0]["headers"]["X-Velnor-Token"], "token-1");
    // The record is to show what the client sent, and it sent no such header.
    EXPECT_FALSE(requests[0]["headers"].contains("REMOTE_ADDR"));
    // Kept as the text that arrived, so it is compared as a string without spaces and not as
    // parsed JSON.
    EXPECT_EQ(requests[1]["body"], R"({"uid":"04"})");

    const json bridges = c.get("/control/bridges").as_json();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0]["name"], "windows-PC1");
    EXPECT_EQ(bridges[0]["uids"], json::array()) << "the scripted answer did not store the UID";

    const Reply page = c.get("/management");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"read-tag\""), std::string::npos);

    // Clears the record, which the next line sees over the same connection.
    EXPECT_EQ(c.post_json("/control/reset", json::object()).status, 200);
    EXPECT_EQ(c.get("/control/requests").as_json(), json::array());
}

// The state directory holds every bridge's token and the CA's key: the
// owner's alone, whether the service made it or found it open.
TEST(DevServiceLifecycle, StateDirectoryIsTheOwnersAloneEvenWhenItExisted) {
    TempDir dir;
    // An empty mode means that the directory is not made beforehand and the service has to make
    // it.
    for (const auto& [name, mode] :
         {std::pair{"fresh", std::optional<mode_t>{}}, {"open", 0755}, {"world", 0777}}) {
        SCOPED_TRACE(name);
        const auto state = dir.path() / name;
        if (mode) {
            std::filesystem::create_directory(state);
            // Set by chmod, since the mode of a newly made directory depends on the process's
            // umask.
            ASSERT_EQ(::chmod(state.c_str(), *mode), 0);
        }
        DevService service({.state_dir = state, .port = 0});
        struct stat info {};
        ASSERT_EQ(::stat(state.c_str(), &info), 0);
        // The mask covers the special bits too, so the mode must be 0700 and nothing more.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::exists(state / "ca.pem"));
    }
}

TEST(DevServiceLifecycle, StopsWhileAClientHoldsAKeptAliveConnection) {
    TempDir dir;
    // Held by pointers so that the test can end the service and the client each at its own moment.
    auto service =
        std::make_unique<DevService>(DevService::Options{.state_dir = dir.path(), .port = 0});
    auto c = std::make_unique<Client>(service->port(), service->ca_file());
    // Leaves the connection open and idle, which is the state the stop has to cope with.
    ASSERT_EQ(c->get("/management").status, 200);

    // Stopping runs on another thread so that the test can limit the time it waits for it.
    auto stopped = std::async(std::launch::async, [&] { service.reset(); });
    const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "stopping waited for the idle connection";
    // The future's destructor waits for its thread. If the stop hangs on the idle connection,
    // closing that connection is what lets the test end with a failure instead of hanging.
    if (!in_time) c.reset();  // lets the stuck stop finish
}

TEST(DevServicePki, CertificatesTheClientMustReject) {
    TempDir dir;
    struct Case {
        std::string name;
        PkiOptions options;
        bool trust_another_ca;
        CURLcode expected;
    };
    const std::vector<Case> cases = {
        {"sound", {}, false, CURLE_OK},
        {"expired", {.expired = true}, false, CURLE_PEER_FAILED_VERIFICATION},
        {"other-host",
         {.dns_names = {"wrong.example"}, .ip_addresses = {}},
         false,
         CURLE_PEER_FAILED_VERIFICATION},
        {"untrusted-ca", {}, true, CURLE_PEER_FAILED_VERIFICATION},
    };
    // A sound CA that did not sign these certificates. Trusting it in place of the right one makes
    // the chain fail while the certificate itself is in order.
    const PkiFiles other = make_pki(dir.path() / "other");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const PkiFiles files = make_pki(dir.path() / test.name, test.options);
        // The certificate and key are given directly, so the service presents exactly what the
        // case made.
        DevService service(
            {.port = 0, .cert_file = files.server_cert, .key_file = files.server_key});
        Client c(service.port(), test.trust_another_ca ? other.ca_cert : files.ca_cert);
        const Reply reply = c.get("/management");
        EXPECT_EQ(reply.code, test.expected) << curl_easy_strerror(reply.code);
        // A client that rejects the certificate stops in the handshake, before it sends a request,
        // so the service has nothing to record.
        EXPECT_EQ(service.requests().empty(), test.expected != CURLE_OK);
    }
}

TEST(DevServicePki, EnsurePkiKeepsASoundPkiAndRenewsAnExpiredServerCertificate) {
    TempDir dir;
    const PkiFiles files = ensure_pki(dir.path());
    const std::string ca = read_file(files.ca_cert), server = read_file(files.server_cert);
    // Both private keys must be readable by their owner alone.
    for (const fs::path& key : {files.ca_key, files.server_key}) {
        struct stat info {};
        ASSERT_EQ(::stat(key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }
    // A second call on a sound directory must change nothing, or clients that already trust the CA
    // would have to be set up again.
    ensure_pki(dir.path());
    EXPECT_EQ(read_file(files.ca_cert), ca);
    EXPECT_EQ(read_file(files.server_cert), server);

    // Writes over the same files, with a new CA and a server certificate that has expired. The
    // contents read above are therefore out of date, and the new CA is read again.
    const PkiFiles expired = make_pki(dir.path(), {.expired = true});
    const std::string new_ca = read_file(expired.ca_cert);
    ensure_pki(dir.path());
    EXPECT_EQ(read_file(files.ca_cert), new_ca) << "the CA is kept";
    DevService service({.state_dir = dir.path(), .port = 0});
    // Shows the renewal through its effect: the client trusts the kept CA and accepts the
    // certificate, which it would not do with the expired one.
    EXPECT_EQ(Client(service.port(), service.ca_file()).get("/management").code, CURLE_OK);
}

TEST(DevServicePki, EnsurePkiSurvivesALeftoverTemporaryFile) {
    TempDir dir;
    // A directory is used because it cannot be opened as a file for writing, so the test fails if
    // a write depends on this name.
    fs::create_directories(dir.path() / "ca.key.tmp");  // an interrupted write's name of old
    const PkiFiles files = ensure_pki(dir.path());
    EXPECT_FALSE(read_file(files.ca_key).empty());
}

// Verifies server.pem against ca.pem alone, without a host check, so only the
// chain and the CA's constraints decide.
int verify_server_cert(const PkiFiles& files) {
    using openssl::Owned;
    // The store holds this CA and no system certificates, so no other root can make the chain
    // valid.
    const Owned<X509_STORE> store = openssl::trust_store_from_pem(read_file(files.ca_cert));
    const std::string pem = read_file(files.server_cert);
    // The buffer is read in place and not copied, so the text has to outlive it; it is declared
    // first for that.
    const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const Owned<X509> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    const Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // Reports the failure but does not leave the function, so the null pointers are caught again
    // below. The -1 returned there equals none of the codes the tests expect.
    EXPECT_TRUE(store && leaf && ctx);
    if (!store || !leaf || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1)
        return -1;
    // The error is read from the context, which keeps the reason after a failed verification.
    return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

TEST(DevServicePki, CaSignsForLocalhostAndLoopbackOnly) {
    TempDir dir;
    // The development CA, and the test PKI that CMake makes for the e2e programs.
    const fs::path made = dir.path() / "made";
    make_pki(made);
    const fs::path configured = dir.path() / "configured";
    fs::create_directories(configured);
    // The certificate and key of the CA are copied, so the certificates are issued from a
    // directory of the test's own.
    for (const char* name : {"ca.pem", "ca.key"})
        fs::copy_file(fs::path(VELNOR_TEST_PKI) / name, configured / name);

    struct Case {
        std::string name;
        PkiOptions leaf;
        int expected;
    };
    // The limits are in the CA certificate and hold for every name in the leaf: localhost together
    // with another name fails because of the other one. ::1 is outside them as well; clients that
    // connect there still succeed, because they check the name localhost and not the address.
    const std::vector<Case> cases = {
        {"localhost", {}, X509_V_OK},
        {"other-name",
         {.dns_names = {"velnor.example.org"}, .ip_addresses = {}},
         X509_V_ERR_PERMITTED_VIOLATION},
        {"localhost-and-other",
         {.dns_names = {"localhost", "evil.example"}},
         X509_V_ERR_PERMITTED_VIOLATION},
        {"other-ip",
         {.dns_names = {}, .ip_addresses = {"10.0.0.1"}},
         X509_V_ERR_PERMITTED_VIOLATION},
        {"ipv6-loopback",
         {.dns_names = {"localhost"}, .ip_addresses = {"::1"}},
         X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const fs::path& ca : {made, configured}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(ca.filename().string() + " " + test.name);
            // Signs a new server certificate with the CA in that directory, so the cases differ in
            // the leaf alone.
            const PkiFiles files = issue_server_cert(ca, test.leaf);
            EXPECT_EQ(verify_server_cert(files), test.expected)
                << X509_verify_cert_error_string(verify_server_cert(files));
        }
    }
}

TEST(DevServicePki, EnsurePkiReplacesACaWithoutNameConstraints) {
    TempDir dir;
    const fs::path old = dir.path() / "old";
    fs::create_directories(old);
    // A CA as made before constraints, by openssl's own tool.
    const std::string command = "cd '" + old.string() +
                                "' && openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
                                "-days 30 -subj /CN=old -addext basicConstraints=critical,CA:TRUE "
                                "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1";
    // The tool's output is discarded, so the exit status is the one sign of a failure. The &&
    // makes a failed cd count as one too.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string before = read_file(old / "ca.pem");
    const PkiFiles files = ensure_pki(old);
    // A changed file shows that the old CA was replaced although it had not expired.
    EXPECT_NE(read_file(files.ca_cert), before);
    // The directory's CA is now a limited one: it can still sign for another host, but the chain
    // is refused.
    EXPECT_EQ(verify_server_cert(issue_server_cert(old, {.dns_names = {"evil.example"}})),
              X509_V_ERR_PERMITTED_VIOLATION);
}

TEST(DevServiceState, RestartKeepsRegistrationsPendingScansAndUids) {
    TempDir dir;
    std::string token;
    {
        // The scope ends the first service before the second opens the same directory, as a
        // restart would.
        DevService service({.state_dir = dir.path(), .port = 0});
        Client c(service.port(), service.ca_file());
        token = c.post_json("/api/bridge/register", {{"name", "windows-DESK"}})
                    .as_json()
                    .value("token", "");
        ASSERT_FALSE(token.empty());
        ASSERT_EQ(c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, {TOKEN + token}).status,
                  200);
        // Set after the upload, since an upload clears the pending scan and nothing would be left
        // to keep.
        service.set_pending(token, true);
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / BRIDGES_FILE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the bridges' tokens";

    DevService again({.state_dir = dir.path(), .port = 0});
    const auto bridges = again.bridges();
    ASSERT_EQ(bridges.size(), 1u);
    // The token is what the bridge holds on its side, so after a restart the very same text must
    // be known.
    EXPECT_EQ(bridges[0].token, token);
    EXPECT_EQ(bridges[0].name, "windows-DESK");
    EXPECT_TRUE(bridges[0].pending);
    EXPECT_EQ(bridges[0].uids, std::vector<std::string>{"04-A2-2B-1C"});
    const Reply poll =
        Client(again.port(), again.ca_file()).get("/api/nfc/pending", {TOKEN + token});
    EXPECT_EQ(poll.status, 200) << "the stored token is still accepted";
    EXPECT_EQ(poll.as_json(), json({{"pending", true}}));
}

TEST(DevServiceState, UnusableStoreStopsTheStartWithAClearMessage) {
    TempDir dir;
    // A text that breaks off, an entry whose token is a number, and a list in place of the object:
    // the first is no JSON, the other two have the wrong shape.
    for (const std::string content : {"{", R"({"bridges": [{"token": 1}]})", R"([])"}) {
        SCOPED_TRACE(content);
        testing::write_file(dir.path() / BRIDGES_FILE, content);
        try {
            DevService service({.state_dir = dir.path(), .port = 0});
            ADD_FAILURE() << "started over an unusable store";
        } catch (const std::runtime_error& e) {
            // The message has to tell the user what to do. Starting with an empty store instead
            // would lose the registrations without a word.
            EXPECT_NE(std::string(e.what()).find("remove the file"), std::string::npos) << e.what();
        }
    }
}

// The program's commands, run against a service in this process.
class DevServiceCommands : public ::testing::Test {
  protected:
    TempDir dir;
    DevService service{{.state_dir = dir.path(), .port = 0}};

    // Runs the real program as a child process and returns its exit code and output. There is no
    // exit code if it has not ended within 20 s, which fails every comparison with a number.
    std::pair<std::optional<int>, std::string> run(std::vector<std::string> command) {
        ChildProcess::Options options;
        // The port and the state directory lead the program to this service; the directory also
        // holds the CA it needs to trust it.
        options.argv = {VELNOR_DEVSERVICE_PROGRAM, "--port", std::to_string(service.port()),
                        "--state-dir", dir.path().string()};
        options.argv.insert(options.argv.end(), command.begin(), command.end());
        // Error messages are part of what the tests look for, so they have to be in the same
        // output.
        options.capture_stderr = true;
        ChildProcess program(std::move(options));
        const auto status = program.wait_exit(20s);
        return {status, program.output()};
    }
};

TEST_F(DevServiceCommands, RequestScanReachesTheRunningService) {
    service.add_bridge("token-1", "windows-PC1");
    service.add_bridge("token-2", "windows-PC2");

    // Names the second bridge, so a command that simply took the first would be noticed.
    const auto [status, output] = run({"request-scan", "token-2"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Scan requested for 1 bridge"), std::string::npos) << output;
    EXPECT_FALSE(service.bridges()[0].pending);
    EXPECT_TRUE(service.bridges()[1].pending);

    const auto [unknown_status, unknown] = run({"request-scan", "nobody"});
    EXPECT_EQ(unknown_status, 1);
    EXPECT_NE(unknown.find("no bridge has the token nobody"), std::string::npos) << unknown;

    EXPECT_EQ(run({"request-scan", "--all"}).first, 0);
    EXPECT_TRUE(service.bridges()[0].pending);
}

// Registrations are kept, so old bridges pile up; without a token the scan
// is asked of the bridge that was seen last, not of every one.
TEST_F(DevServiceCommands, RequestScanWithoutATokenAsksTheBridgeSeenLast) {
    service.add_bridge("token-1", "windows-PC1");
    Client c(service.port(), service.ca_file());
    // Registers over HTTPS, which makes this bridge the one seen last. It stands at index 1, after
    // the one added directly.
    const json registered =
        c.post_json("/api/bridge/register", {{"name", "windows-PC2"}}).as_json();
    const std::string newest = registered.at("token").get<std::string>();

    const auto [status, output] = run({"request-scan"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_FALSE(service.bridges()[0].pending);
    EXPECT_TRUE(service.bridges()[1].pending) << "the one registered last";

    // Clears both scans, so that the one found pending below can only come from the second
    // command.
    service.set_pending(std::nullopt, false);
    // A poll counts as being seen and moves token-1 ahead of the newer registration. The commands'
    // own requests must not change that order.
    ASSERT_EQ(c.get("/api/nfc/pending", {TOKEN + "token-1"}).status, 200);
    EXPECT_EQ(run({"request-scan"}).first, 0);
    EXPECT_TRUE(service.bridges()[0].pending) << "the one that polled last";
    EXPECT_FALSE(service.bridges()[1].pending);
    EXPECT_EQ(service.latest_bridge(), "token-1");
    EXPECT_NE(newest, "token-1");
}

TEST_F(DevServiceCommands, UidsListsWhatEachBridgeSent) {
    service.add_bridge("token-1", "windows-PC1");
    Client c(service.port(), service.ca_file());
    service.set_pending("token-1", true);
    // The second UID contains a line break followed by text that looks like a log line, and it
    // arrives when the one pending scan is already used up.
    for (const char* uid : {"04-A2-2B-1C", "04-\n[NFC] UID: forged"})
        c.post_json("/api/nfc/scan", {{"uid", uid}}, {TOKEN + "token-1"});

    const auto [status, output] = run({"uids"});
    EXPECT_EQ(status, 0) << output;
    // The expected text stops after "04-", so the exact form of the escape is left open; the last
    // check makes sure that the line break itself is gone.
    EXPECT_NE(output.find("Bridge windows-PC1 (token token-1): 2 UIDs\n  04-A2-2B-1C\n  04-"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("  (unrequested: no scan was pending)\n"), std::string::npos)
        << "the second came unasked: " << output;
    EXPECT_EQ(output.find("\n[NFC]"), std::string::npos) << "UIDs are escaped: " << output;
}

TEST_F(DevServiceCommands, NothingListeningOrNoBridgeIsAFailure) {
    EXPECT_EQ(run({"request-scan"}).first, 1) << "no bridge has registered";
    const int port = service.port();
    TempDir other;
    // A state directory with a CA of its own. The port is right and the service is running, so the
    // failure comes from the certificate.
    make_pki(other.path());
    ChildProcess::Options options;
    options.argv = {VELNOR_DEVSERVICE_PROGRAM, "--port", std::to_string(port), "--state-dir",
                    other.path().string(),     "uids"};
    options.capture_stderr = true;
    ChildProcess program(std::move(options));
    EXPECT_EQ(program.wait_exit(20s), 1) << "another CA's service is not trusted";
}

}  // namespace
}  // namespace velnor::dev
