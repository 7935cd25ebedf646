// The WinHTTP transport under Wine against two Linux development services
// on localhost: the one the bridge trusts, and an impostor with a CA of its
// own. scripts/windows-test.sh starts both and names them here:
//   VELNOR_TEST_SERVICE, VELNOR_TEST_SERVICE_CA    origin and CA file (Windows path)
//   VELNOR_TEST_IMPOSTOR, VELNOR_TEST_IMPOSTOR_CA
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/exchanges.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::vector<std::string> JSON_TYPE{"Content-Type: application/json"};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// One development service as the tests see it: its origin, its CA, and its
// control API reached over the transport under test.
struct Service {
    Settings settings;

    Service(const char* origin_variable, const char* ca_variable) {
        settings.server = env(origin_variable);
        const std::string ca = env(ca_variable);
        if (!ca.empty()) settings.ca_pem = read_text(ca);
    }
    bool available() const { return !settings.server.empty() && !settings.ca_pem.empty(); }

    json control_get(const std::string& path) const {
        HttpClient client(settings);
        const HttpResult result = client.get(path, {}, 5s);
        if (!result.ok()) throw std::runtime_error("control API: " + result.error);
        return json::parse(result.response->body);
    }
    void control_post(const std::string& path, const json& body) const {
        HttpClient client(settings);
        const HttpResult result = client.post_json(path, JSON_TYPE, body.dump(), 5s);
        if (!result.ok() || result.response->status != 200)
            throw std::runtime_error("control API " + path + " failed");
    }
    void reset() const { control_post("/control/reset", json::object()); }
    void script(const std::string& path, const json& answers) const {
        control_post("/control/script", {{"path", path}, {"answers", answers}});
    }
    // The requests of the bridge's kind (the control API is not recorded).
    std::vector<json> requests_to(const std::string& path) const {
        std::vector<json> found;
        for (const json& request : control_get("/control/requests"))
            if (request.at("path") == path) found.push_back(request);
        return found;
    }
};

class WinHttpTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!service_.available() || !impostor_.available())
            GTEST_FAIL() << "needs the development services: run scripts/windows-test.sh";
        service_.reset();
        impostor_.reset();
    }

    Service service_{"VELNOR_TEST_SERVICE", "VELNOR_TEST_SERVICE_CA"};
    Service impostor_{"VELNOR_TEST_IMPOSTOR", "VELNOR_TEST_IMPOSTOR_CA"};
};

TEST_F(WinHttpTransport, ExchangesWithTheBundleAndNeverSendsACookieBack) {
    HttpClient client(service_.settings);
    const HttpResult registered =
        client.post_json("/api/bridge/register", JSON_TYPE, R"({"name":"windows-wine"})", 5s);
    ASSERT_TRUE(registered.ok()) << registered.error;
    EXPECT_EQ(registered.response->status, 200);
    const std::string token = json::parse(registered.response->body).at("token");
    ASSERT_FALSE(token.empty());

    for (int i = 0; i < 2; ++i) {
        const HttpResult pending =
            client.get("/api/nfc/pending", {std::string(TOKEN_HEADER) + ": " + token}, 5s);
        ASSERT_TRUE(pending.ok()) << pending.error;
        EXPECT_EQ(pending.response->status, 200);
        EXPECT_EQ(json::parse(pending.response->body).at("pending"), false);
    }
    // The service set a session cookie on every answer.
    const auto polls = service_.requests_to("/api/nfc/pending");
    ASSERT_EQ(polls.size(), 2u);
    for (const json& poll : polls) {
        EXPECT_EQ(poll.at("headers").at(TOKEN_HEADER), token);
        EXPECT_FALSE(poll.at("headers").contains("Cookie")) << poll.dump();
        EXPECT_EQ(poll.at("headers").at("User-Agent"), "velnor-bridge");
    }
    const auto registrations = service_.requests_to("/api/bridge/register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].at("body"), R"({"name":"windows-wine"})");
    EXPECT_EQ(registrations[0].at("headers").at("Content-Type"), "application/json");
}

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The impostor's certificate names localhost and is valid: only the anchor
// tells it apart.
TEST_F(WinHttpTransport, ServerOfAnotherCaIsRefused) {
    Settings settings = service_.settings;  // the bridge's bundle
    settings.server = impostor_.settings.server;
    HttpClient client(settings);
    const HttpResult polled = client.get("/api/nfc/pending", {"X-Velnor-Token: secret"}, 5s);
    EXPECT_FALSE(polled.ok());
    EXPECT_EQ(polled.outcome, HttpOutcome::Tls);
    EXPECT_THAT(polled.error, HasSubstr("certificate not trusted"));
    const HttpResult posted = client.post_json("/api/nfc/scan", JSON_TYPE, R"({"uid":"04-A2"})", 5s,
                                               {.fresh_connection = true});
    EXPECT_FALSE(posted.ok());
    EXPECT_EQ(posted.outcome, HttpOutcome::Tls);
    EXPECT_THAT(posted.error, HasSubstr("certificate not trusted"));

    // Its own service is still reached afterwards.
    EXPECT_TRUE(HttpClient(service_.settings).get("/api/nfc/pending", {}, 5s).ok());
}

// The check runs before the request is sent, and refusing closes the
// request handle, which cancels the send on Windows. Wine (seen with 8)
// sends the request all the same, so under Wine it is skipped, named as such.
TEST_F(WinHttpTransport, ServerOfAnotherCaReceivesNoRequest) {
    if (under_wine())
        GTEST_SKIP() << "Wine does not cancel a send whose request handle the "
                        "SENDING_REQUEST callback closed";
    Settings settings = service_.settings;
    settings.server = impostor_.settings.server;
    HttpClient client(settings);
    EXPECT_FALSE(client.get("/api/nfc/pending", {"X-Velnor-Token: secret"}, 5s).ok());
    EXPECT_FALSE(client
                     .post_json("/api/nfc/scan", JSON_TYPE, R"({"uid":"04-A2"})", 5s,
                                {.fresh_connection = true})
                     .ok());
    EXPECT_THAT(impostor_.control_get("/control/requests"), IsEmpty());
}

// Without a bundle Windows' own store decides, and it knows neither test CA.
// Run in a process of its own and without the fixture's control calls: Wine
// pools connections across sessions, so one opened before would be reused.
TEST(WinHttpSystemStore, KnowsNeitherTestCa) {
    const Service impostor{"VELNOR_TEST_IMPOSTOR", "VELNOR_TEST_IMPOSTOR_CA"};
    ASSERT_TRUE(impostor.available()) << "run scripts/windows-test.sh";
    Settings settings = impostor.settings;
    settings.ca_pem = TrustAnchors();
    HttpClient client(settings);
    const HttpResult result = client.get("/api/nfc/pending", {}, 5s);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.outcome, HttpOutcome::Tls) << result.error;
    EXPECT_THAT(impostor.requests_to("/api/nfc/pending"), IsEmpty());
}

TEST_F(WinHttpTransport, RedirectIsReturnedNotFollowed) {
    service_.script(
        "/api/nfc/pending",
        json::array({{{"status", 302}, {"location", service_.settings.server + "/api/nfc/scan"}}}));
    HttpClient client(service_.settings);
    const HttpResult result = client.get("/api/nfc/pending", {}, 5s);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.outcome, HttpOutcome::Answered);
    EXPECT_EQ(result.response->status, 302);
    EXPECT_THAT(service_.requests_to("/api/nfc/scan"), IsEmpty());
}

TEST_F(WinHttpTransport, BodyOfOneMebibyteIsTheLimit) {
    service_.script("/api/nfc/pending",
                    json::array({{{"body_repeat_bytes", MAX_RESPONSE_BYTES}},
                                 {{"body_repeat_bytes", MAX_RESPONSE_BYTES + 1}}}));
    HttpClient client(service_.settings);
    const HttpResult at_limit = client.get("/api/nfc/pending", {}, 10s);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error;
    EXPECT_EQ(at_limit.response->body.size(), MAX_RESPONSE_BYTES);
    const HttpResult over = client.get("/api/nfc/pending", {}, 10s);
    EXPECT_FALSE(over.ok());
    EXPECT_EQ(over.outcome, HttpOutcome::TooLarge);
    EXPECT_THAT(over.error, HasSubstr("1 MiB"));
}

// Of an upload's answer only the status is taken: a body over the cap, or
// one longer than the exchange's time would let through, is left unread.
TEST_F(WinHttpTransport, UploadTakesTheStatusAndLeavesTheBodyUnread) {
    service_.script(
        "/api/nfc/scan",
        json::array({{{"body", "x"}, {"body_repeat_bytes", 2u << 20}},
                     {{"status", 500}, {"body", "x"}, {"body_repeat_bytes", 1ull << 50}}}));
    Settings settings = service_.settings;
    settings.long_timeout = 2s;
    HttpClient client(settings);
    for (const long status : {200, 500}) {
        const HttpResult result = send_scan_request(client, settings, "tok", "04-A2-2B-1C");
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.response->status, status);
        EXPECT_THAT(result.response->body, IsEmpty());
    }
    EXPECT_EQ(service_.requests_to("/api/nfc/scan").size(), 2u);
}

TEST_F(WinHttpTransport, SlowAnswerRunsIntoTheTimeOut) {
    service_.script("/api/nfc/pending", json::array({{{"delay_ms", 4000}}}));
    HttpClient client(service_.settings);
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = client.get("/api/nfc/pending", {}, 1s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.outcome, HttpOutcome::Timeout) << result.error;
    EXPECT_LT(took, 3500ms) << "the time-out did not end the exchange";
}

// Nothing answers on a port nobody listens on: connecting itself is bounded.
TEST_F(WinHttpTransport, RefusedConnectionFailsAtOnce) {
    Settings settings = service_.settings;
    settings.server = "https://localhost:9";
    HttpClient client(settings);
    const HttpResult result = client.get("/api/nfc/pending", {}, 2s);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.outcome, HttpOutcome::Connect) << result.error;
    EXPECT_FALSE(result.error.empty());
}

// An upload on its own connection is sent once, even when the service
// drops it: no silent resend on a kept connection.
TEST_F(WinHttpTransport, UploadOnAFreshConnectionIsNeverResent) {
    HttpClient client(service_.settings);
    ASSERT_TRUE(client.get("/api/nfc/pending", {}, 5s).ok());  // a kept connection now exists
    service_.script("/api/nfc/scan", json::array({{{"drop_connection", true}}}));
    const HttpResult result = client.post_json(
        "/api/nfc/scan", JSON_TYPE, R"({"uid":"04-A2-2B-1C"})", 5s, {.fresh_connection = true});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.outcome, HttpOutcome::Connect) << result.error;
    EXPECT_EQ(service_.requests_to("/api/nfc/scan").size(), 1u);
}

TEST_F(WinHttpTransport, HeaderWithAControlCharacterOrNotUtf8IsNeverSent) {
    HttpClient client(service_.settings);
    for (const char* header :
         {"X-Velnor-Token: a\r\nX-Injected: 1", "X-Velnor-Token: a\nb", "X-Velnor-Token: a\x7F"}) {
        const HttpResult result = client.get("/api/nfc/pending", {header}, 5s);
        EXPECT_FALSE(result.ok()) << header;
        EXPECT_EQ(result.outcome, HttpOutcome::NotSent);
        EXPECT_THAT(result.error, HasSubstr("control character"));
    }
    // Text that is not UTF-8 cannot be put into WinHTTP's wide headers.
    const HttpResult not_utf8 = client.get("/api/nfc/pending", {"X-Velnor-Token: \xFF\xFE"}, 5s);
    EXPECT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.outcome, HttpOutcome::NotSent);
    EXPECT_THAT(not_utf8.error, HasSubstr("not sent"));
    EXPECT_THAT(service_.requests_to("/api/nfc/pending"), IsEmpty());
}

TEST(WinHttpOrigin, AnythingButAnHttpsOriginSendsNothing) {
    for (const char* server : {"http://localhost:1", "localhost:1", "https://", "https://a:0",
                               "https://a:99999", "https://a:x", "https://[::1"}) {
        Settings settings;
        settings.server = server;
        HttpClient client(settings);
        const HttpResult result = client.get("/api/nfc/pending", {}, 1s);
        EXPECT_FALSE(result.ok()) << server;
        EXPECT_EQ(result.outcome, HttpOutcome::NotSent) << server;
        EXPECT_THAT(result.error, HasSubstr("https origin")) << server;
    }
}

}  // namespace
}  // namespace velnor
