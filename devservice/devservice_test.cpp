// The development service over real HTTPS, with libcurl verifying its
// certificate, as the bridge does.
#include "devservice/devservice.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace velnor::dev {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A fresh directory for each instance, deleted with its contents when the instance goes out of
// scope. Whatever uses the directory has to be declared after it, so that it is destroyed first.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the final name over the six X characters in place, so it gets a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "devservice-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports failure through its argument. The throwing one could end
        // the process from inside a destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// code says whether the exchange worked at the transport level, status what the service answered.
// When no answer arrived, status stays 0 and only code tells why.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body, headers;
    // With exceptions off, a body that is not JSON gives a discarded value here and does not
    // throw.
    json as_json() const { return json::parse(body, nullptr, false); }
};

// One curl handle: its connection is kept alive between requests.
class Client {
  public:
    Client(int port, const fs::path& ca) : ca_(ca.string()), port_(port) {
        // A function-local static is initialised once per process, even when two threads make
        // their first client together, as the delayed-answer test may do.
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        EXPECT_TRUE(initialised);
        curl_ = curl_easy_init();
        // Straight to 127.0.0.1, where the service listens, without trying ::1 first.
        const std::string entry = "localhost:" + std::to_string(port) + ":127.0.0.1";
        resolve_ = curl_slist_append(nullptr, entry.c_str());
    }
    ~Client() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(resolve_);
    }
    // The handle and the list are freed in the destructor, so a copy would free them twice.
    // Returning a Client by value from a function still works, because the temporary is
    // constructed in place.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs one blocking exchange and returns whatever came back. Transport failures are
    // reported in the reply and not thrown, so a test can expect them.
    Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
        Reply reply;
        const std::string url = "https://localhost:" + std::to_string(port_) + path;
        curl_slist* header_list = nullptr;
        for (const auto& header : headers)
            header_list = curl_slist_append(header_list, header.c_str());
        // Resetting clears the options but keeps the open connection. Without it a GET after a
        // POST would inherit the earlier body; because of it every option below has to be set
        // again each time.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Ten seconds for the whole exchange, so a service that hangs fails the test with an error
        // code instead of blocking it.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_list);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &append);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        // Only POST is treated specially; another method name would go out as libcurl's default
        // GET. libcurl does not copy the body, which is fine here as it outlives the transfer, and
        // the explicit size keeps embedded zero bytes.
        if (method == "POST") {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // The list must live until the transfer is over. The handle still points to it afterwards,
        // but the reset at the start of the next request drops that pointer before it is used.
        curl_slist_free_all(header_list);
        return reply;
    }

    Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return request("GET", path, "", headers);
    }
    // The headers are taken by value so that the content type can be added without touching the
    // caller's list.
    Reply post_json(const std::string& path, const json& body,
                    std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json");
        return request("POST", path, body.dump(), headers);
    }

  private:
    // Called once or more per transfer, with pieces that are not null-terminated. Returning
    // anything but the full byte count would make libcurl abort the transfer.
    static size_t append(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    std::string ca_;
    int port_;
    CURL* curl_ = nullptr;
    curl_slist* resolve_ = nullptr;
};

// Returns the exact bytes, so comparing two reads shows whether a certificate was rewritten in
// between.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The member order matters: the service keeps its state under dir, so dir is built before it and
// removed after it has stopped. Port 0 lets tests run side by side without competing for a port.
class DevServiceTest : public ::testing::Test {
  protected:
    TempDir dir;
    DevService service{{.state_dir = dir.path() / "state", .port = 0}};

    // Each call gives a separate handle and so a separate connection.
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
    // The token is 32 lowercase hexadecimal digits, with nothing before or after them, since
    // regex_match has to match the whole string.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(answer.value("name", ""), "windows-PC1");
    EXPECT_NE(second.as_json().value("token", ""), token);
    EXPECT_EQ(service.tokens(), (std::vector<std::string>{token, second.as_json()["token"]}));

    const auto recorded = service.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/api/bridge/register");
    EXPECT_EQ(json::parse(recorded[0].body), json({{"name", "windows-PC1"}}));
    // The client sent "Content-Type"; the lower-case name checks that the lookup ignores case.
    EXPECT_EQ(recorded[0].header("content-type"), "application/json");

    // A registration without a name is refused. The snapshot of recorded requests was taken
    // earlier, so this one does not disturb its count of two.
    EXPECT_EQ(c.post_json("/api/bridge/register", {{"label", "x"}}).status, 400);
}

TEST_F(DevServiceTest, PendingScanAndReaderStatusFollowTheToken) {
    service.add_bridge("token-1", "windows-PC1");
    Client c = client();
    // Status and body are compared as a pair, so a 401 must also carry pending false and not just
    // the right status.
    auto pending = [&](const std::vector<std::string>& headers) {
        const Reply reply = c.get("/api/nfc/pending", headers);
        return std::pair(reply.status, reply.as_json());
    };
    const std::vector<std::string> known{"X-Velnor-Token: token-1"};
    const json no = {{"pending", false}}, yes = {{"pending", true}};

    EXPECT_EQ(pending(known), std::pair(200L, no));
    service.set_pending("token-1", true);
    EXPECT_EQ(pending(known), std::pair(200L, yes));
    EXPECT_EQ(pending({"X-Velnor-Token: other"}), std::pair(401L, no));
    EXPECT_EQ(pending({}), std::pair(401L, no));

    // A refused upload must leave nothing behind: the check near the end finds one UID, the one
    // sent with the known token.
    EXPECT_EQ(
        c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, {"X-Velnor-Token: other"}).status,
        401);
    const Reply scan = c.post_json("/api/nfc/scan", {{"uid", "04-A2-2B-1C"}}, known);
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.as_json(), json({{"ok", true}}));
    EXPECT_EQ(pending(known), std::pair(200L, no)) << "an uploaded UID clears the pending scan";

    // No token addresses all registered bridges, here just the one; an unknown token below changes
    // nothing and gives false.
    EXPECT_TRUE(service.set_pending(std::nullopt, true));
    EXPECT_EQ(pending(known), std::pair(200L, yes));
    EXPECT_FALSE(service.set_pending("unknown", true));

    const json record = {{"reader", true},
                         {"reader_name", "ACS ACR122U PICC Interface 00 00"},
                         {"device_name", "PC1"},
                         {"device_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                         {"platform", "Windows win32"}};
    EXPECT_EQ(c.post_json("/api/nfc/reader_status", record, {"X-Velnor-Token: other"}).status, 401);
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
    // 3145745 bytes, which is 2 more than a multiple of 3, so the body has to stop in the middle
    // of "abc". The size also spans many chunks, so a repeat that started again at each chunk
    // would show.
    constexpr std::size_t BIG = 3 * 1024 * 1024 + 17;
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
    // The loop stops at 3145746 bytes, the first multiple of 3 that is large enough, and the
    // resize cuts the last "c".
    expected.resize(BIG);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, as EXPECT_EQ
    // would.
    EXPECT_TRUE(streamed.body == expected) << "the body repeats \"abc\" across chunk boundaries";

    const Reply redirect = c.get("/api/nfc/pending");
    // The script set a location but left status at 200, which turns into 302. libcurl does not
    // follow redirects unless told to, so the redirect itself is seen and the other host is not
    // contacted.
    EXPECT_EQ(redirect.status, 302);
    EXPECT_NE(redirect.headers.find("Location: https://elsewhere.example/"), std::string::npos);

    // The queue is used up, and the normal answer to a request without a token is 401. The
    // recorded total is therefore three scripted exchanges plus this one.
    EXPECT_EQ(c.get("/api/nfc/pending").status, 401);
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(DevServiceTest, DroppedConnectionFailsTheExchange) {
    service.add_bridge("token-1", "windows-PC1");
    service.script("/api/nfc/pending", {{.drop_connection = true}});
    const std::vector<std::string> known{"X-Velnor-Token: token-1"};

    // Each request uses a new client, because libcurl may resend a request by itself when a reused
    // connection dies, which would upset the count of two below.
    const Reply dropped = client().get("/api/nfc/pending", known);
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(client().get("/api/nfc/pending", known).status, 200);
    EXPECT_EQ(service.requests().size(), 2u) << "the dropped request was recorded too";
}

TEST_F(DevServiceTest, DelayedAnswerDoesNotHoldUpOtherRequests) {
    service.script("/api/nfc/pending", {{.body = R"({"pending": true})", .delay_ms = 1500}});
    const auto sent = std::chrono::steady_clock::now();
    auto delayed = std::async(std::launch::async, [&] { return client().get("/api/nfc/pending"); });
    // A request is recorded before it is answered, so from here on the first one is known to be in
    // the service, held by its delay. Without this wait the second request could arrive first and
    // prove nothing.
    ASSERT_TRUE(service.wait_for([](const auto& requests) { return !requests.empty(); }, 5s));

    EXPECT_EQ(client().get("/management").status, 200);
    // A wait of zero only asks for the state. It says timeout as long as the second exchange
    // finished within the 1500 ms of the first.
    EXPECT_EQ(delayed.wait_for(0s), std::future_status::timeout)
        << "the second request was answered while the first was held";

    const Reply reply = delayed.get();
    // The clock was read before the request was sent, so the elapsed time includes the whole
    // delay.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.as_json(), json({{"pending", true}}));
}

TEST_F(DevServiceTest, ControlApiScriptsAndReportsOverHttps) {
    service.add_bridge("token-1", "windows-PC1");
    Client c = client();
    const std::vector<std::string> known{"X-Velnor-Token: token-1"};

    EXPECT_EQ(c.post_json("/control/pending", {{"pending", true}}).status, 200);
    EXPECT_EQ(c.get("/api/nfc/pending", known).as_json(), json({{"pending", true}}));
    EXPECT_EQ(c.post_json("/control/pending", {{"token", "nobody"}, {"pending", true}}).status,
              404);
    // The body is the same kind of JSON as before; only the content type differs, and that alone
    // has to give 415.
    EXPECT_EQ(
        c.request("POST", "/control/pending", R"({"pending": false})", {"Content-Type: text/plain"})
            .status,
        415);

    const json script = {
        {"path", "/api/nfc/scan"},
        {"answers", {{{"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}}}}};
    EXPECT_EQ(c.post_json("/control/script", script).status, 200);
    // The field name is misspelt, and the service must answer 400 rather than ignore it and use
    // the default status.
    EXPECT_EQ(
        c.post_json("/control/script", {{"path", "/x"}, {"answers", {{{"stauts", 1}}}}}).status,
        400);
    const Reply busy = c.post_json("/api/nfc/scan", {{"uid", "04"}}, known);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");

    const json requests = c.get("/control/requests").as_json();
    ASSERT_TRUE(requests.is_array());
    ASSERT_EQ(requests.size(), 2u) << "control requests are not recorded: " << requests.dump();
    EXPECT_EQ(requests[0]["path"], "/api/nfc/pending");
    EXPECT_EQ(requests[0]["headers"]["X-Velnor-Token"], "token-1");
    // The listing shows headers the client sent, without the entry for the peer's address.
    EXPECT_FALSE(requests[0]["headers"].contains("REMOTE_ADDR"));
    EXPECT_EQ(requests[1]["body"], R"({"uid":"04"})");

    const json bridges = c.get("/control/bridges").as_json();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0]["name"], "windows-PC1");
    // A scripted answer replaces the normal handling, so the UID was not stored although the token
    // was known.
    EXPECT_EQ(bridges[0]["uids"], json::array()) << "the scripted answer did not store the UID";

    const Reply page = c.get("/management");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"read-tag\""), std::string::npos);

    EXPECT_EQ(c.post_json("/control/reset", json::object()).status, 200);
    EXPECT_EQ(c.get("/control/requests").as_json(), json::array());
}

// Destroying the service must not wait for a client that keeps its connection open without using
// it.
TEST(DevServiceLifecycle, StopsWhileAClientHoldsAKeptAliveConnection) {
    TempDir dir;
    auto service =
        std::make_unique<DevService>(DevService::Options{.state_dir = dir.path(), .port = 0});
    auto c = std::make_unique<Client>(service->port(), service->ca_file());
    ASSERT_EQ(c->get("/management").status, 200);

    // This resets the unique_ptr and so runs the destructor; it is not DevService::reset. Another
    // thread does it so that the time can be limited, and 10 s is well under the 75 s after which
    // an idle connection ends by default.
    auto stopped = std::async(std::launch::async, [&] { service.reset(); });
    const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "stopping waited for the idle connection";
    if (!in_time) c.reset();  // lets the stuck stop finish
}

// Each case starts a service with its own certificate and compares libcurl's verdict. The sound
// case shows that the rejections come from the one property changed and not from the setup.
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
    // An independent CA that signed none of the certificates served below.
    const PkiFiles other = make_pki(dir.path() / "other");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const PkiFiles files = make_pki(dir.path() / test.name, test.options);
        // With the certificate given directly there is no state directory and ca_file() is empty,
        // so the client gets its CA from the files made above.
        DevService service(
            {.port = 0, .cert_file = files.server_cert, .key_file = files.server_key});
        Client c(service.port(), test.trust_another_ca ? other.ca_cert : files.ca_cert);
        const Reply reply = c.get("/management");
        EXPECT_EQ(reply.code, test.expected) << curl_easy_strerror(reply.code);
        // A rejected certificate ends the handshake before any request is sent, so the service
        // must have recorded nothing; the sound case leaves a record.
        EXPECT_EQ(service.requests().empty(), test.expected != CURLE_OK);
    }
}

TEST(DevServicePki, EnsurePkiKeepsASoundPkiAndRenewsAnExpiredServerCertificate) {
    TempDir dir;
    const PkiFiles files = ensure_pki(dir.path());
    const std::string ca = read_file(files.ca_cert), server = read_file(files.server_cert);
    for (const fs::path& key : {files.ca_key, files.server_key}) {
        struct stat info {};
        ASSERT_EQ(::stat(key.c_str(), &info), 0);
        // The mask keeps the permission bits and drops the file type, leaving 0600 for a key that
        // only its owner can read and write.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }
    ensure_pki(dir.path());
    EXPECT_EQ(read_file(files.ca_cert), ca);
    EXPECT_EQ(read_file(files.server_cert), server);

    // This replaces the CA as well, in the same directory. The paths in files now lead to the new
    // CA, which is why the next comparison uses new_ca and not ca.
    const PkiFiles expired = make_pki(dir.path(), {.expired = true});
    const std::string new_ca = read_file(expired.ca_cert);
    ensure_pki(dir.path());
    EXPECT_EQ(read_file(files.ca_cert), new_ca) << "the CA is kept";
    // The service runs ensure_pki on this directory too. A verified exchange shows that the
    // renewed server certificate is valid and signed by the kept CA.
    DevService service({.state_dir = dir.path(), .port = 0});
    EXPECT_EQ(Client(service.port(), service.ca_file()).get("/management").code, CURLE_OK);
}

}  // namespace
}  // namespace velnor::dev
