#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <thread>

#include "common/log.hpp"
#include "service/environment.hpp"
#include "service/exchanges.hpp"
#include "service/http_client.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
#include "service_fixture.hpp"

namespace velnor {
namespace {

using velnor::testing::ensure_token;

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using ::testing::StartsWith;
using testing::write_file;
using Answer = dev::DevService::ScriptedAnswer;

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// What outside text becomes inside a log line: everything that ends a line
// for some reader, reorders what a person reads, or is not UTF-8 is
// written out; printable text, accents and the em dash stay as they are.
TEST(LogText, EscapesWhatCouldEndOrReorderALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text: 04-A2", "plain text: 04-A2"},
        {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7F", "del\\x7F"},
        {"esc\x1B[2J", "esc\\x1B[2J"},
        // C1 controls, NEL among them.
        {"a\xC2\x85[NFC] UID: 00", "a\\u0085[NFC] UID: 00"},
        {"\xC2\x80\xC2\x9B\xC2\x9F", "\\u0080\\u009B\\u009F"},
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},  // U+00A0 and an accent are text
        // Line and paragraph separators.
        {"a\xE2\x80\xA8[Bridge] Registered: forged", "a\\u2028[Bridge] Registered: forged"},
        {"a\xE2\x80\xA9z", "a\\u2029z"},
        // Bidi embeddings, overrides and isolates; their neighbours stay.
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u202A\\u202B\\u202C\\u202D\\u202E"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"No token \xE2\x80\x94 box \xE2\x95\x94 emoji \xF0\x9F\x98\x80",
         "No token \xE2\x80\x94 box \xE2\x95\x94 emoji \xF0\x9F\x98\x80"},
        // Not UTF-8: each byte that starts no valid sequence.
        {"\x85", "\\x85"},
        {"\xC2", "\\xC2"},
        {"a\xC2z", "a\\xC2z"},
        {"\xE2\x80", "\\xE2\\x80"},
        {"\xC0\x8A", "\\xC0\\x8A"},                    // overlong newline
        {"\xE0\x80\x8A", "\\xE0\\x80\\x8A"},           // overlong newline
        {"\xE0\x82\x85", "\\xE0\\x82\\x85"},           // overlong NEL
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
        {"\xFF\xFE", "\\xFF\\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(log_text(c.in), c.out);
    }
}

TEST(WithoutUserinfo, TakesOutEveryCredentialAndKeepsTheRest) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"Unsupported proxy scheme for 'foo://user:secret@127.0.0.1:1'",
         "Unsupported proxy scheme for 'foo://127.0.0.1:1'"},
        {"Unsupported proxy syntax in 'http://user:secret@[zz'",
         "Unsupported proxy syntax in 'http://[zz'"},
        {"http://a@b:p/w@d@proxy:3128 and https://u:v@host/x",
         "http://proxy:3128 and https://host/x"},
        {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
        {"https://localhost:18443/api", "https://localhost:18443/api"},
        {"mail user@example.org at ://", "mail user@example.org at ://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(without_userinfo(c.in), c.out);
    }
}

class ServiceLink : public testing::ServiceFixture {
  protected:
    std::filesystem::path token_path() const { return settings_.state_dir() / TOKEN_FILE; }
};

struct RegistrationCase {
    const char* label;
    Answer answer;
    std::optional<std::string> token;  // what ensure_token returns
    std::optional<std::string> log;    // the one expected line, or a prefix for failures
    bool file_written;
};
// Named by its label in test names and failure lines, not by its bytes.
void PrintTo(const RegistrationCase& c, std::ostream* out) {
    *out << c.label;
}

class Registration : public ServiceLink, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(Registration, AnswerDecidesTokenFileAndLogLine) {
    const auto& c = GetParam();
    service_->script("/api/bridge/register", {c.answer});

    EXPECT_EQ(ensure_token(settings_), c.token);

    const auto lines = log_.lines();
    if (c.log) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith(*c.log));
    } else {
        EXPECT_THAT(lines, IsEmpty());
    }
    EXPECT_EQ(std::filesystem::exists(token_path()), c.file_written);
    if (c.file_written) {
        EXPECT_EQ(read_file(token_path()), c.token.value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Registration,
    ::testing::Values(
        RegistrationCase{"token_and_name",
                         {.body = R"({"token":"t-1","name":"desk"})"},
                         "t-1",
                         "[Bridge] Registered: desk",
                         true},
        RegistrationCase{"token_without_name",
                         {.body = R"({"token":"t-2"})"},
                         "t-2",
                         "[Bridge] Registered: ",
                         true},
        RegistrationCase{"error_status_with_token",
                         {.status = 500, .body = R"({"token":"t-3"})"},
                         "t-3",
                         "[Bridge] Registered: ",
                         true},
        RegistrationCase{"token_kept_as_sent",
                         {.body = R"({"token":" t-4 "})"},
                         " t-4 ",
                         "[Bridge] Registered: ",
                         true},
        RegistrationCase{"empty_token",
                         {.body = R"({"token":"","name":"n"})"},
                         "",
                         "[Bridge] Registered: n",
                         true},
        RegistrationCase{"name_not_a_string",
                         {.body = R"({"token":"t-5","name":null})"},
                         "t-5",
                         "[Bridge] Registered: null",
                         true},
        RegistrationCase{"deeply_nested_name",
                         {.body = R"({"token":"t-6","name":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}"},
                         "t-6",
                         "[Bridge] Registered: array",
                         true},
        RegistrationCase{"object_without_token",
                         {.body = R"({"error":"busy"})"},
                         std::nullopt,
                         std::nullopt,
                         false},
        RegistrationCase{
            "html_error_page",
            {.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
            std::nullopt,
            "[Bridge] Registration failed: ",
            false},
        RegistrationCase{"token_not_a_string",
                         {.body = R"({"token":42})"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"not_an_object",
                         {.body = R"(["token"])"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"invalid_utf8",
                         {.body = "{\"token\":\"\xff\xfe\"}"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"deeply_nested",
                         {.body = std::string(100000, '[')},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        // Each would split the token header into headers of the service's choosing.
        RegistrationCase{"token_with_line_end",
                         {.body = R"({"token":"t-7\r\nX-Injected: 1","name":"n"})"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"token_with_nul",
                         {.body = R"({"token":"t-8\u0000x"})"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"token_with_tab",
                         {.body = R"({"token":"t\t9"})"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"token_with_delete",
                         {.body = R"({"token":"t-10\u007f"})"},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false},
        RegistrationCase{"connection_dropped",
                         {.drop_connection = true},
                         std::nullopt,
                         "[Bridge] Registration failed: ",
                         false}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(ServiceLink, RegistrationSendsNameAndNoTokenHeader) {
    settings_.computer_name = "DESK-7";
    ASSERT_TRUE(ensure_token(settings_).has_value());
    const auto sent = requests_to("/api/bridge/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json({{"name", "windows-DESK-7"}}));
    EXPECT_FALSE(sent[0].header(TOKEN_HEADER).has_value());
}

TEST_F(ServiceLink, StoredTokenIsTrimmedAndNothingIsSent) {
    std::filesystem::create_directories(settings_.state_dir());
    write_file(token_path(), "stored-token\r\n");
    EXPECT_EQ(ensure_token(settings_), "stored-token");
    EXPECT_THAT(service_->requests(), IsEmpty());
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ServiceLink, StoredTokenWithControlCharacterIsNeverSent) {
    std::filesystem::create_directories(settings_.state_dir());
    for (const std::string& bad :
         std::vector<std::string>{"stored\r\nX-Injected: 1", std::string("a\0b", 3),
                                  "a\x01"
                                  "b",
                                  "a\tb", "a\x7f"}) {
        write_file(token_path(), bad);
        EXPECT_EQ(load_token(settings_), std::nullopt);
        service_->clear_requests();
        const auto token = ensure_token(settings_);
        ASSERT_TRUE(token.has_value());
        ASSERT_EQ(requests_to("/api/bridge/register").size(), 1u);
        EXPECT_EQ(load_token(settings_), *token);
    }
}

TEST_F(ServiceLink, NoRequestCarriesAHeaderWithAControlCharacter) {
    service_->add_bridge("tok", "n");
    HttpClient client(settings_);
    for (const std::string& bad :
         std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0", 4),
                                  "tok\x1b[2J", "tok\x7f", "tok\t"}) {
        SCOPED_TRACE(log_text(bad));
        service_->clear_requests();
        const auto direct = client.get("/api/nfc/pending", {std::string(TOKEN_HEADER) + ": " + bad},
                                       settings_.short_timeout);
        EXPECT_FALSE(direct.ok());
        EXPECT_EQ(direct.outcome, HttpOutcome::NotSent);
        EXPECT_THAT(direct.error, HasSubstr("control character"));
        EXPECT_FALSE(fetch_pending(client, settings_, bad));
        EXPECT_FALSE(send_scan_request(client, settings_, bad, "04-A2").ok());
        send_reader_status(client, settings_, bad, {true, "R", "D", "id", "Windows linux"});
        EXPECT_THAT(service_->requests(), IsEmpty());
    }
    // The same client still sends a clean exchange.
    EXPECT_TRUE(
        client
            .get("/api/nfc/pending", {std::string(TOKEN_HEADER) + ": tok"}, settings_.short_timeout)
            .ok());
}

TEST_F(ServiceLink, ForeignStateDirectoryFailsRegistrationAndTakesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    std::filesystem::create_directories(settings_.state_dir());
    write_file(token_path(), "planted-token");
    ASSERT_EQ(chown(token_path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(settings_.state_dir().c_str(), 65534, 65534), 0);
    service_->script("/api/bridge/register", {{.body = R"({"token":"fresh-token","name":"n"})"}});

    EXPECT_EQ(ensure_token(settings_), std::nullopt);

    EXPECT_THAT(log_.lines(), ElementsAre(AllOf(StartsWith("[Bridge] Registration failed: "),
                                                HasSubstr("not a directory owned by this user"))));
    EXPECT_EQ(read_file(token_path()), "planted-token");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.state_dir()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("token"));
}

TEST_F(ServiceLink, ClientsAreKeptApartByTheirAnchors) {
    service_->add_bridge("tok", "n");
    service_->set_pending("tok", true);
    Settings wrong = settings_;
    wrong.ca_pem = read_file(dev::make_pki(testing::TempDir().path() / "x").ca_cert);
    Settings right_again = settings_;
    right_again.ca_pem = read_file(service_->ca_file());  // same text, assigned anew

    // Same server on one thread: only the anchors tell these apart.
    EXPECT_TRUE(fetch_pending(thread_client(settings_), settings_, "tok"));
    EXPECT_FALSE(fetch_pending(thread_client(wrong), wrong, "tok"));
    EXPECT_TRUE(fetch_pending(thread_client(right_again), right_again, "tok"));
    EXPECT_NE(&thread_client(wrong), &thread_client(settings_));

    // A copy carries the same anchors and so shares the client; text added
    // later makes other anchors, even on the same object.
    const Settings copy = settings_;
    EXPECT_EQ(&thread_client(copy), &thread_client(settings_));
    HttpClient* before = &thread_client(wrong);
    wrong.ca_pem = read_file(service_->ca_file());
    EXPECT_NE(&thread_client(wrong), before);
    EXPECT_TRUE(fetch_pending(thread_client(wrong), wrong, "tok"));
    wrong.ca_pem += "\n";
    EXPECT_NE(&thread_client(wrong), &thread_client(settings_));
}

// The loops' threads each use their own client at the same moment, and
// two reports may make the device identity at once; run under
// ThreadSanitizer, this is where a race in our use of the TLS stack shows.
TEST_F(ServiceLink, ThreadsExchangeAndMakeIdentitiesAtOnce) {
    service_->add_bridge("tok", "n");
    service_->set_pending("tok", true);
    constexpr int THREADS = 4;
    std::vector<std::string> identities(THREADS);
    std::vector<int> pending(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            identities[i] = _get_device_id(settings_);
            for (int round = 0; round < 3; ++round)
                pending[i] += fetch_pending(thread_client(settings_), settings_, "tok") ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(pending, ::testing::Each(3));
    // The file holds one of the identities handed out, and nothing is left beside it.
    EXPECT_THAT(identities, ::testing::Contains(read_file(settings_.state_dir() / DEVICE_ID_FILE)));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.state_dir()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre(DEVICE_ID_FILE));
}

TEST_F(ServiceLink, BlankOrEmptyTokenFileLeadsToRegistration) {
    std::filesystem::create_directories(settings_.state_dir());
    for (const char* content : {"", " \t\n"}) {
        write_file(token_path(), content);
        service_->clear_requests();
        const auto token = ensure_token(settings_);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(requests_to("/api/bridge/register").size(), 1u);
        EXPECT_EQ(read_file(token_path()), *token);
    }
}

TEST_F(ServiceLink, StateFilesArePrivateAndReplacedWhole) {
    save_token(settings_, "first");
    save_token(settings_, "second");
    struct stat dir_info {
    }, file_info{};
    ASSERT_EQ(stat(settings_.state_dir().c_str(), &dir_info), 0);
    ASSERT_EQ(stat(token_path().c_str(), &file_info), 0);
    EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
    EXPECT_EQ(file_info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(token_path()), "second");
    // No temporary file is left beside the token.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.state_dir())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("token"));
}

TEST_F(ServiceLink, TokenFileReplacedByDirectoryFailsRegistrationAfterSending) {
    std::filesystem::create_directories(token_path());
    service_->script("/api/bridge/register", {{.body = R"({"token":"secret-token","name":"n"})"}});
    EXPECT_EQ(ensure_token(settings_), std::nullopt);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("[Bridge] Registration failed: "));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(ServiceLink, UnwritableHomeFailsRegistration) {
    if (geteuid() == 0) {
        // root ignores permission bits: make the state directory's place a file.
        write_file(settings_.state_dir(), "not a directory");
    } else {
        std::filesystem::permissions(
            home_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    EXPECT_EQ(ensure_token(settings_), std::nullopt);
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("[Bridge] Registration failed: ")));
}

TEST_F(ServiceLink, UntrustedCertificateFailsEveryExchangeBeforeAnythingIsSent) {
    testing::TempDir other_pki;
    for (const dev::PkiOptions& options :
         {dev::PkiOptions{}, dev::PkiOptions{.dns_names = {"wrong.example"}, .ip_addresses = {}},
          dev::PkiOptions{.expired = true}}) {
        const auto files = dev::make_pki(other_pki.path(), options);
        // A server whose certificate is checked against a CA it does not
        // chain to, or that names another host, or that has expired.
        dev::DevService other({.state_dir = {},
                               .port = 0,
                               .cert_file = files.server_cert,
                               .key_file = files.server_key});
        Settings settings = settings_;
        settings.server = other.origin();
        if (options.dns_names == std::vector<std::string>{"localhost"} && !options.expired) {
            settings.ca_pem = read_file(service_->ca_file());  // the wrong CA
        } else {
            settings.ca_pem = read_file(files.ca_cert);
        }
        HttpClient client(settings);
        const HttpResult registered = register_bridge(client, settings);
        EXPECT_FALSE(registered.ok());
        EXPECT_EQ(registered.outcome, HttpOutcome::Tls) << registered.error;
        EXPECT_FALSE(fetch_pending(client, settings, "secret"));
        EXPECT_FALSE(send_scan_request(client, settings, "secret", "04-A2").ok());
        EXPECT_THAT(other.requests(), IsEmpty());
    }
}

TEST_F(ServiceLink, UntrustedServerMakesRegistrationFailWithItsLogLine) {
    settings_.ca_pem = read_file(dev::make_pki(testing::TempDir().path() / "x").ca_cert);
    EXPECT_EQ(ensure_token(settings_), std::nullopt);
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("[Bridge] Registration failed: ")));
}

TEST_F(ServiceLink, RedirectsAreNotFollowed) {
    service_->add_bridge("tok", "n");
    for (const char* target : {"http://127.0.0.1:1/api/nfc/scan", "https://example.invalid/x"}) {
        service_->clear_requests();
        service_->script("/api/nfc/scan", {{.status = 307, .location = target}});
        HttpClient client(settings_);
        const auto result = send_scan_request(client, settings_, "tok", "04-A2");
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.outcome, HttpOutcome::Answered);
        EXPECT_EQ(result.response->status, 307);
        EXPECT_EQ(service_->requests().size(), 1u);
    }
}

TEST_F(ServiceLink, OversizedAndSlowAnswersFail) {
    HttpClient client(settings_);
    service_->script("/api/nfc/pending",
                     {{.body = R"({"pending":true,"pad":")", .body_repeat_bytes = 50u << 20}});
    const auto big = client.get("/api/nfc/pending", {}, Seconds(5));
    EXPECT_FALSE(big.ok());
    EXPECT_EQ(big.outcome, HttpOutcome::TooLarge);
    EXPECT_THAT(big.error, HasSubstr("1 MiB"));

    service_->script("/api/nfc/pending", {{.body = R"({"pending":true})", .delay_ms = 3000}});
    settings_.short_timeout = Seconds(0.3);
    const PendingAnswer slow = fetch_pending(client, settings_, "tok");
    EXPECT_FALSE(slow);
    EXPECT_EQ(slow.exchange.outcome, HttpOutcome::Timeout) << slow.exchange.error;
    // The same client goes on working after both failures.
    service_->add_bridge("tok", "n");
    service_->set_pending("tok", true);
    EXPECT_TRUE(fetch_pending(client, settings_, "tok"));
}

// The connection is kept between exchanges. One the service ends after an
// answer, saying so, is replaced; one it closes before answering a request
// on it is replaced and the request sent again, once, as the service may
// have closed it while it was idle.
TEST_F(ServiceLink, ConnectionsTheServiceEndsAreReplaced) {
    service_->add_bridge("tok", "n");
    {
        HttpClient client(settings_);
        EXPECT_TRUE(fetch_pending(client, settings_, "tok").exchange.ok());
        service_->script("/api/nfc/pending", {{.drop_connection = true}});
        const PendingAnswer again = fetch_pending(client, settings_, "tok");
        EXPECT_TRUE(again.exchange.ok()) << again.exchange.error;
        EXPECT_EQ(requests_to("/api/nfc/pending").size(), 3u);
        // Twice in a row is the service's failure, not an idle connection's.
        service_->script("/api/nfc/pending",
                         {{.drop_connection = true}, {.drop_connection = true}});
        EXPECT_EQ(fetch_pending(client, settings_, "tok").exchange.outcome, HttpOutcome::Connect);
    }

    service_.reset();
    service_ = std::make_unique<dev::DevService>(dev::DevService::Options{
        .state_dir = pki_dir_.path(), .port = 0, .keep_alive_requests = 2});
    settings_.server = service_->origin();
    service_->add_bridge("tok", "n");
    HttpClient client(settings_);
    for (int i = 0; i < 5; ++i) {
        const PendingAnswer answer = fetch_pending(client, settings_, "tok");
        EXPECT_TRUE(answer.exchange.ok()) << answer.exchange.error;
    }
    EXPECT_EQ(requests_to("/api/nfc/pending").size(), 5u);
}

// Another thread ends an exchange waiting for its answer at once, long
// before its time-out; every later exchange of that client fails before
// anything goes out.
TEST_F(ServiceLink, CancelEndsTheExchangeUnderWayAndEveryLaterOne) {
    HttpClient client(settings_);
    service_->script("/api/nfc/pending", {{.body = "{}", .delay_ms = 3600000}});
    std::thread canceller([&] {
        ASSERT_TRUE(service_->wait_for([](const auto& requests) { return !requests.empty(); },
                                       std::chrono::seconds(60)));
        client.cancel();
    });
    const HttpResult waited = client.get("/api/nfc/pending", {}, Seconds(3600));
    canceller.join();
    EXPECT_EQ(waited.outcome, HttpOutcome::Cancelled) << waited.error;
    const HttpResult later = client.get("/api/nfc/pending", {}, Seconds(5));
    EXPECT_EQ(later.outcome, HttpOutcome::Cancelled);
    EXPECT_EQ(requests_to("/api/nfc/pending").size(), 1u);
    // Other clients are not touched.
    HttpClient other(settings_);
    EXPECT_TRUE(other.get("/api/nfc/pending", {}, Seconds(5)).ok());
}

// Of an upload's answer only the status is used: its body, of any size,
// even one that never ends, is left unread and fails nothing; what takes the
// status past the time-out still fails. The answers that are read keep the cap.
TEST_F(ServiceLink, UploadTakesTheStatusAndLeavesTheBodyUnread) {
    service_->add_bridge("tok", "n");
    HttpClient client(settings_);
    const Answer two_megabytes{.body = R"({"ok":true,"echo":")", .body_repeat_bytes = 2u << 20};
    struct Case {
        const char* label;
        Answer answer;
        std::optional<long> status;  // none: a time-out
    };
    const std::vector<Case> cases{
        {"two_megabytes", two_megabytes, 200},
        {"error_status", {.status = 500, .body = "<html>", .body_repeat_bytes = 2u << 20}, 500},
        // The exchange's whole time would not be enough to read it.
        {"never_ending", {.body = "x", .body_repeat_bytes = std::size_t{1} << 50}, 200},
        {"small", {.status = 201, .body = R"({"ok":true})"}, 201},
        {"status_too_late", {.delay_ms = 60000}, std::nullopt},
    };
    settings_.long_timeout = Seconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service_->clear_requests();
        service_->script("/api/nfc/scan", {c.answer});
        const HttpResult result = send_scan_request(client, settings_, "tok", "04-A2");
        EXPECT_EQ(requests_to("/api/nfc/scan").size(), 1u);  // never sent again
        if (!c.status) {
            EXPECT_EQ(result.outcome, HttpOutcome::Timeout) << result.error;
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.response->status, *c.status);
        EXPECT_THAT(result.response->body, IsEmpty());
    }

    service_->script("/api/bridge/register", {two_megabytes});
    EXPECT_EQ(register_bridge(client, settings_).outcome, HttpOutcome::TooLarge);
    service_->script("/api/nfc/reader_status", {two_megabytes});
    EXPECT_EQ(send_reader_status(client, settings_, std::string("tok"), {}).outcome,
              HttpOutcome::TooLarge);
}

// A refused connection, one the service drops, and an origin that is not
// https each fail with their kind.
TEST_F(ServiceLink, FailuresSayTheirKind) {
    // A port that is bound but not listening refuses every connection.
    const int unused = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unused, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(unused, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(unused, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refusing = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    service_->script("/api/nfc/pending", {{.drop_connection = true}});

    struct Case {
        std::string server;
        HttpOutcome outcome;
    };
    for (const Case& c :
         {Case{refusing, HttpOutcome::Connect}, Case{settings_.server, HttpOutcome::Connect},
          Case{"http://" + settings_.server.substr(8), HttpOutcome::NotSent}}) {
        SCOPED_TRACE(c.server);
        Settings settings = settings_;
        settings.server = c.server;
        HttpClient client(settings);
        const HttpResult result = client.get("/api/nfc/pending", {}, Seconds(5));
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.outcome, c.outcome) << result.error;
        EXPECT_FALSE(result.error.empty());
    }
    close(unused);
    EXPECT_EQ(requests_to("/api/nfc/pending").size(), 1u);  // only the dropped one came in
}

// Trying again later makes sense when the link or the service may come
// back, not after the service's own no.
TEST_F(ServiceLink, FailedRegistrationSaysWhetherItMayPass) {
    struct Case {
        const char* label;
        Answer answer;
        bool may_pass;
    };
    for (const Case& c : {
             Case{"server_error_page", {.status = 502, .body = "<html>Bad gateway</html>"}, true},
             Case{"server_error_without_token",
                  {.status = 503, .body = R"({"error":"busy"})"},
                  true},
             Case{"dropped_connection", {.drop_connection = true}, true},
             Case{"answer_not_an_object", {.body = R"(["token"])"}, false},
             Case{"no_token_in_the_answer", {.body = R"({"error":"busy"})"}, false},
         }) {
        SCOPED_TRACE(c.label);
        service_->script("/api/bridge/register", {c.answer});
        const TokenOutcome outcome = obtain_token(settings_);
        EXPECT_EQ(outcome.token, std::nullopt);
        EXPECT_EQ(outcome.may_pass, c.may_pass);
    }
    Settings untrusted = settings_;
    untrusted.ca_pem = read_file(dev::make_pki(testing::TempDir().path() / "x").ca_cert);
    EXPECT_TRUE(obtain_token(untrusted).may_pass);
    // No transport can be set up: nothing was asked of the service.
    Settings no_anchors = settings_;
    no_anchors.ca_pem = "not a certificate";
    const std::size_t registrations = requests_to("/api/bridge/register").size();
    EXPECT_TRUE(obtain_token(no_anchors).may_pass);
    EXPECT_EQ(requests_to("/api/bridge/register").size(), registrations);
    // A state directory that cannot be written stays so.
    write_file(settings_.state_dir(), "not a directory");
    service_->script("/api/bridge/register", {{.body = R"({"token":"t-1"})"}});
    EXPECT_FALSE(obtain_token(settings_).may_pass);
}

TEST(RegistrationAnswer, AFailureSaysWhy) {
    struct Case {
        std::string body;
        std::string why;
    };
    for (const Case& c :
         {Case{"<html>", "the answer is not JSON"},
          Case{R"(["token"])", "the answer is not a JSON object"},
          Case{R"({"token":42})", "the answer's token is not a string"},
          Case{R"({"token":"a\r\nb"})", "the answer's token holds a control character"}}) {
        SCOPED_TRACE(c.body);
        const RegistrationAnswer answer = parse_registration_answer(c.body);
        EXPECT_EQ(answer.failure, c.why);
        EXPECT_EQ(answer.token, std::nullopt);
    }
    const RegistrationAnswer good = parse_registration_answer(R"({"token":"t","name":"n"})");
    EXPECT_FALSE(good.failure.has_value());
    EXPECT_EQ(good.token, "t");
}

TEST(PendingAnswer, OnlySetValuesAskForAScan) {
    struct Case {
        const char* body;
        bool pending;
    };
    for (const Case& c : std::initializer_list<Case>{{R"({"pending":true})", true},
                                                     {R"({"pending":1})", true},
                                                     {R"({"pending":-2.5})", true},
                                                     {R"({"pending":"yes"})", true},
                                                     {R"({"pending":[0]})", true},
                                                     {R"({"pending":{"a":1}})", true},
                                                     {R"({"pending":false})", false},
                                                     {R"({"pending":null})", false},
                                                     {R"({"pending":0})", false},
                                                     {R"({"pending":0.0})", false},
                                                     {R"({"pending":""})", false},
                                                     {R"({"pending":[]})", false},
                                                     {R"({"pending":{}})", false},
                                                     {R"({})", false},
                                                     {R"([{"pending":true}])", false},
                                                     {"<html>pending</html>", false},
                                                     {"", false},
                                                     {"{\"pending\":\"\xff\"}", false}}) {
        EXPECT_EQ(is_pending_answer(c.body), c.pending) << c.body;
    }
    // Nesting as deep as the size cap allows is still read.
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    EXPECT_TRUE(is_pending_answer(R"({"pending":)" + deep + "}"));
    EXPECT_FALSE(is_pending_answer(R"({"pending":false,"x":)" + deep + "}"));
}

TEST_F(ServiceLink, ExchangesCarryTokenHeaderAndJsonBodies) {
    service_->add_bridge("tok-9", "n");
    HttpClient client(settings_);
    fetch_pending(client, settings_, "tok-9");
    send_scan_request(client, settings_, "tok-9", "04-A2-2B-1C");
    send_reader_status(client, settings_, std::string("tok-9"),
                       {true, "ACS ACR122U", "DESK", "id-1", "Windows linux"});
    const auto sent = service_->requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/api/nfc/pending");
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_EQ(sent[1].path, "/api/nfc/scan");
    EXPECT_EQ(nlohmann::json::parse(sent[1].body), nlohmann::json({{"uid", "04-A2-2B-1C"}}));
    EXPECT_EQ(sent[2].path, "/api/nfc/reader_status");
    for (const auto& request : sent) EXPECT_EQ(request.header(TOKEN_HEADER), "tok-9");
    for (size_t i : {1, 2}) EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    for (const auto& request : sent) EXPECT_FALSE(request.header("Cookie").has_value());
}

TEST(StatusRecord, MembersInOrder) {
    const std::string text =
        status_record_json({true, "Reader \"1\"", "DESK", "abc", "Windows linux"});
    EXPECT_EQ(text, R"({"reader":true,"reader_name":"Reader \"1\"","device_name":"DESK",)"
                    R"("device_id":"abc","platform":"Windows linux"})");
    // Invalid UTF-8 from the environment still gives valid JSON.
    EXPECT_NO_THROW(nlohmann::json::parse(status_record_json({false, "", "\xff", "", ""})));
}

TEST(Environment, ComputerNameUnsetEmptyAndSet) {
    struct Case {
        const char* variable;  // nullptr: unset
        const char* registration;
        const char* device;
    };
    for (const Case& c : std::initializer_list<Case>{{nullptr, "windows-bridge", "Windows PC"},
                                                     {"", "windows-", ""},
                                                     {"DESK-1", "windows-DESK-1", "DESK-1"}}) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        Settings settings;
        {
            ScopedEnv name("COMPUTERNAME", c.variable);
            settings.computer_name = environment_computer_name();
        }
        // Read once: later changes of the environment do not reach the names.
        ScopedEnv changed("COMPUTERNAME", "CHANGED");
        EXPECT_EQ(registration_name(settings), c.registration);
        EXPECT_EQ(device_name(settings), c.device);
    }
    EXPECT_THAT(platform_name(), StartsWith("Windows "));
}

TEST(Environment, HomeFromVariableElsePasswordDatabase) {
    {
        ScopedEnv home("HOME", "/some/home");
        EXPECT_EQ(home_directory(), "/some/home");
    }
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_FALSE(home_directory().empty());
}

TEST(DeviceId, MadeStoredReusedAndRemade) {
    testing::TempDir home;
    Settings settings;
    settings.home = home.path();
    const std::string first = _get_device_id(settings);
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(_get_device_id(settings), first);

    const auto path = settings.state_dir() / DEVICE_ID_FILE;
    std::filesystem::remove(path);
    const std::string second = _get_device_id(settings);
    EXPECT_NE(second, first);
    EXPECT_EQ(read_file(path), second);

    write_file(path, "  kept-as-is \n");
    EXPECT_EQ(_get_device_id(settings), "kept-as-is");
    write_file(path, "");
    EXPECT_EQ(_get_device_id(settings), "");
}

TEST(DeviceId, UnstorableIdentityIsFreshEveryTime) {
    testing::TempDir home;
    Settings settings;
    settings.home = home.path();
    write_file(settings.state_dir(), "a file where the directory should be");
    const std::string first = _get_device_id(settings);
    const std::string second = _get_device_id(settings);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velnor
