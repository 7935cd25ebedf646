// The bridge's loops, one pass at a time, against a scripted PC/SC layer
// and the development service over real HTTPS.
#include "bridge/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "bridge_test_peer.hpp"
#include "fake_pcsc.hpp"
#include "service/exchanges.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
#include "service_fixture.hpp"

namespace velnor {
namespace {

using velnor::testing::ensure_token;

namespace fake = fake_pcsc;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Made known to the service and put straight into the bridge in SetUp, so that a test can begin
// without a registration exchange.
constexpr const char* TOKEN = "bridge-token";

// One reader status as the service received it. Equality and the stream operator are there for the
// matchers, which compare whole reports and print those that differ.
struct Report {
    bool reader;
    std::string reader_name;
    bool operator==(const Report&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Report& r) {
        return out << "{" << r.reader << ", '" << r.reader_name << "'}";
    }
};

// Conditions said with the first exchange that shows them, as these tests
// want; how long they must hold is tested on a fake clock.
constexpr ConditionRules IMMEDIATE{
    .min_failures = 1, .min_span = Seconds(0), .rejection_span = Seconds(0)};

// Holds a bridge that the fixture itself never starts: a test calls single passes through peer()
// on its own thread, so nothing has to be waited for. What a pass did is then read from three
// places, the log lines, the requests the service received and the calls the fake PC/SC layer
// counted.
class BridgeFixture : public testing::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The fake keeps its state outside the fixture. Without the reset, cards, armed failures
        // and call counts of one test would reach the next.
        fake::reset();
        service_->add_bridge(TOKEN, "test");
        bridge_ = std::make_unique<NFCBridge>(settings_, IMMEDIATE);
        // peer() returns a new wrapper on each call, but token() refers to the bridge's own
        // member, so the assignment lasts beyond this line.
        peer().token() = TOKEN;
    }
    // Holds for the derived fixtures as well: after each test no PC/SC handle may be open and no
    // read may be marked as under way. A test that sets the scanning flag by hand has to clear it,
    // and Started stops its bridges before it comes here.
    void TearDown() override {
        EXPECT_EQ(fake::outstanding(), fake::Outstanding{}) << "a PC/SC handle was not released";
        EXPECT_FALSE(peer().is_scanning());
    }

    // Parsed anew from the service's requests on each call, so a result kept in a variable does
    // not grow. A report that lacks a field or has one of the wrong type throws here and fails the
    // test.
    std::vector<Report> reports() const {
        std::vector<Report> found;
        for (const auto& request : requests_to("/api/nfc/reader_status")) {
            const auto body = nlohmann::json::parse(request.body);
            found.push_back(
                {body.at("reader").get<bool>(), body.at("reader_name").get<std::string>()});
        }
        return found;
    }
    std::vector<std::string> uploads() const {
        std::vector<std::string> found;
        for (const auto& request : requests_to("/api/nfc/scan")) {
            found.push_back(nlohmann::json::parse(request.body).at("uid").get<std::string>());
        }
        return found;
    }

    // Log lines written since the last call.
    std::vector<std::string> new_log_lines() {
        // Relies on the log only growing: with four lines and the mark at 2, it returns the third
        // and fourth and moves the mark to 4. Calling it and dropping the result skips what has
        // been written so far.
        auto lines = log_.lines();
        std::vector<std::string> fresh(lines.begin() + static_cast<long>(log_mark_), lines.end());
        log_mark_ = lines.size();
        return fresh;
    }

    // The fixture's bridge, one pass at a time.
    NFCBridgeTestPeer peer() { return NFCBridgeTestPeer(*bridge_); }

    std::unique_ptr<NFCBridge> bridge_;
    // How many log lines new_log_lines() has already handed out.
    size_t log_mark_ = 0;
};

// ---- Reader watcher ----

struct WatchStep {
    std::optional<std::vector<std::string>> readers;  // none: the listing fails
    // Kept apart from the name on purpose: a failed listing clears the connection but leaves the
    // name, which is how the same reader can come back without a new line.
    bool connected;
    std::string name;
    std::vector<std::string> logs;          // lines this pass adds
    std::vector<Report> reports;            // reports this pass adds
    LONG failure = SCARD_F_INTERNAL_ERROR;  // how a failing listing fails
};

struct WatchCase {
    const char* label;
    std::vector<WatchStep> steps;
};
// Named by its label in test names and failure lines, not by its bytes.
void PrintTo(const WatchCase& c, std::ostream* out) {
    *out << c.label;
}

class Watcher : public BridgeFixture, public ::testing::WithParamInterface<WatchCase> {};

// Expected lines and reports add up over the steps, and the whole log and all reports are compared
// after each pass. A line too many in a step that should be silent therefore fails in that step,
// which the trace names.
TEST_P(Watcher, PassesFollowTheStateTable) {
    std::vector<std::string> expected_logs;
    std::vector<Report> expected_reports;
    int step_number = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++step_number));
        if (step.readers) {
            fake::set_readers(*step.readers);
        } else {
            // Both listing calls are armed with the same error, so the pass meets it whichever of
            // the two it makes first.
            fake::fail_next(fake::Call::list, step.failure);
            fake::fail_next(fake::Call::list_size, step.failure);
        }
        peer()._reader_pass();
        expected_logs.insert(expected_logs.end(), step.logs.begin(), step.logs.end());
        expected_reports.insert(expected_reports.end(), step.reports.begin(), step.reports.end());
        EXPECT_EQ(peer().reader_connected(), step.connected);
        EXPECT_EQ(peer().reader_name(), step.name);
        EXPECT_THAT(log_.lines(), ElementsAreArray(expected_logs));
        EXPECT_THAT(reports(), ElementsAreArray(expected_reports));
    }
}

const std::vector<std::string> NONE{};
const std::vector<std::string> A{"Reader A"};
const std::vector<std::string> B{"Reader B"};
const std::vector<std::string> A_B{"Reader A", "Reader B"};
const std::vector<std::string> B_A{"Reader B", "Reader A"};
// The usual first step: reader A found where none was known, with one line and one report. The
// steps after it start from a connected reader.
const WatchStep FIND_A{A, true, "Reader A", {"[NFC] Reader: Reader A"}, {{true, "Reader A"}}};
// Takes the error text from the PC/SC library itself, so the expectation does not depend on the
// library's wording.
const std::string NO_PCSCD = std::string("[NFC] PC/SC service not available: list readers: ") +
                             pcsc_stringify_error(SCARD_E_NO_SERVICE);

// The first reader listed is the one in use: after A, the list A, B changes nothing, while B, A
// switches to B without a disconnect line. An empty list disconnects and reports only when the
// pass before had a reader connected. After a failed listing the name stays, so an empty list is
// silent and A's return gives neither line nor report. A missing PC/SC service is said once, also
// when its error code changes from one pass to the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, Watcher,
    ::testing::Values(
        WatchCase{"nothing_attached", {{NONE, false, "", {}, {}}, {NONE, false, "", {}, {}}}},
        WatchCase{"attach_then_unplug",
                  {FIND_A,
                   {NONE, false, "", {"[NFC] Reader disconnected"}, {{false, ""}}},
                   {NONE, false, "", {}, {}}}},
        WatchCase{"same_reader_again", {FIND_A, {A, true, "Reader A", {}, {}}}},
        WatchCase{
            "swap_without_disconnect_line",
            {FIND_A, {B, true, "Reader B", {"[NFC] Reader: Reader B"}, {{true, "Reader B"}}}}},
        WatchCase{"second_reader_behind_the_first", {FIND_A, {A_B, true, "Reader A", {}, {}}}},
        WatchCase{
            "second_reader_listed_first",
            {FIND_A, {B_A, true, "Reader B", {"[NFC] Reader: Reader B"}, {{true, "Reader B"}}}}},
        WatchCase{"first_removed_second_stays",
                  {{A_B, true, "Reader A", {"[NFC] Reader: Reader A"}, {{true, "Reader A"}}},
                   {B, true, "Reader B", {"[NFC] Reader: Reader B"}, {{true, "Reader B"}}}}},
        WatchCase{
            "listing_fails_once",
            {FIND_A, {std::nullopt, false, "Reader A", {}, {}}, {A, true, "Reader A", {}, {}}}},
        WatchCase{"listing_fails_then_empty_then_same_reader",
                  {FIND_A,
                   {std::nullopt, false, "Reader A", {}, {}},
                   {NONE, false, "Reader A", {}, {}},
                   {A, true, "Reader A", {}, {}}}},
        WatchCase{"pcsc_service_gone_is_said_once_and_its_return_too",
                  {FIND_A,
                   {std::nullopt, false, "Reader A", {NO_PCSCD}, {}, SCARD_E_NO_SERVICE},
                   {std::nullopt, false, "Reader A", {}, {}, SCARD_E_NO_SERVICE},
                   {std::nullopt, false, "Reader A", {}, {}, SCARD_E_SERVICE_STOPPED},
                   {A, true, "Reader A", {"[NFC] PC/SC service available again"}, {}},
                   {A, true, "Reader A", {}, {}}}}),
    [](const auto& test) { return std::string(test.param.label); });

// Passing false reports no reader and an empty name while reader A is still known. The third
// report, sent without an argument, shows that this changed nothing in the bridge's own state.
TEST_F(BridgeFixture, ReportWithConnectedFalseHidesTheReader) {
    fake::set_readers(A);
    peer()._reader_pass();
    peer()._report_status(false);
    peer()._report_status();
    EXPECT_THAT(reports(),
                ElementsAre(Report{true, "Reader A"}, Report{false, ""}, Report{true, "Reader A"}));
}

// A forged line inside outside text (a reader's name, the name a
// registration answer gives) must stay inside its own line: for readers
// that split at "\n", and for those that split at U+2028, U+2029 or NEL too
// (Python's splitlines(), many viewers); bidi controls reorder nothing.
struct OutsideTextCase {
    const char* label;
    const char* reader;     // as PC/SC names it
    const char* name_json;  // the answer's "name", as JSON text
    std::vector<std::string> lines;
};
// Named by its label in test names and failure lines, not by its bytes.
void PrintTo(const OutsideTextCase& c, std::ostream* out) {
    *out << c.label;
}

class OutsideText : public BridgeFixture, public ::testing::WithParamInterface<OutsideTextCase> {};

// Sends outside text down two paths in turn: the reader's name through a watcher pass, and the
// registration name through ensure_token(). Each must give exactly one line, in which a line break
// appears as the four visible characters \x0A.
TEST_P(OutsideText, StaysOnOneLogLine) {
    const auto& c = GetParam();
    fake::set_readers({c.reader});
    peer()._reader_pass();
    // name_json comes from a raw string, so its escapes reach the service's answer unchanged and
    // only the program's JSON parser turns them into real control characters.
    service_->script(
        "/api/bridge/register",
        {{.body = std::string(R"({"token":"new-token","name":")") + c.name_json + R"("})"}});
    ASSERT_EQ(ensure_token(settings_), "new-token");
    EXPECT_THAT(log_.lines(), ElementsAreArray(c.lines));
}

INSTANTIATE_TEST_SUITE_P(
    BridgeFixture, OutsideText,
    ::testing::Values(
        OutsideTextCase{"newline",
                        "Reader\n[NFC] UID: 00",
                        R"(desk\n[NFC] UID: 00)",
                        {"[NFC] Reader: Reader\\x0A[NFC] UID: 00",
                         "[Bridge] Registered: desk\\x0A[NFC] UID: 00"}},
        OutsideTextCase{
            "separators_nel_and_bidi",
            "Reader\u2028[NFC] UID: 00",
            R"(desk\u2028[Bridge] Registered: forged\u0085[NFC] UID: 04-00\u2029\u202e!)",
            {"[NFC] Reader: Reader\\u2028[NFC] UID: 00",
             "[Bridge] Registered: desk\\u2028[Bridge] Registered: "
             "forged\\u0085[NFC] UID: 04-00\\u2029\\u202E!"}}),
    [](const auto& test) { return std::string(test.param.label); });

// ---- Scan request loop ----

class ScanLoop : public BridgeFixture {
  protected:
    // The card's answer is the UID followed by two status bytes, so 04 A2 2B 1C 90 00 is read as
    // 04-A2-2B-1C. The connected flag is set by hand instead of by a watcher pass, which would add
    // a reader line and a status report to what the tests compare.
    void SetUp() override {
        BridgeFixture::SetUp();
        fake::set_readers({"Reader A"});
        fake::set_card("Reader A", {0x04, 0xA2, 0x2B, 0x1C, 0x90, 0x00});
        peer().reader_connected() = true;
        service_->set_pending(TOKEN, true);
    }
};

// A scan is pending and a card is on the reader, so the cleared flag alone keeps the loop from
// asking the service.
TEST_F(ScanLoop, NoReaderMeansNoPoll) {
    peer().reader_connected() = false;
    peer()._poll_pass();
    EXPECT_THAT(service_->requests(), IsEmpty());
}

// The value need not be a boolean: 1 and "x" start a read just as true does. Null, 0, an empty
// string, array or object do not, and neither do a missing key, an answer that is no object or a
// page that is no JSON.
TEST_F(ScanLoop, PendingValuesDecideWhetherToRead) {
    struct Case {
        const char* body;
        bool read;
    };
    const std::vector<Case> cases{{R"({"pending":true})", true},  {R"({"pending":1})", true},
                                  {R"({"pending":"x"})", true},   {R"({"pending":false})", false},
                                  {R"({"pending":null})", false}, {R"({"pending":0})", false},
                                  {R"({"pending":""})", false},   {R"({"pending":[]})", false},
                                  {R"({"pending":{}})", false},   {R"({})", false},
                                  {R"([true])", false},           {"<html></html>", false}};
    for (const auto& c : cases) {
        // The fake counts over the whole test, so each case looks at the difference: one connect
        // for a read, none otherwise.
        const int connects_before = fake::count(fake::Call::connect);
        service_->script("/api/nfc/pending", {{.body = c.body}});
        peer()._poll_pass();
        EXPECT_EQ(fake::count(fake::Call::connect) - connects_before, c.read ? 1 : 0) << c.body;
    }
    // Reads happened for the three set values only, each uploaded; nothing
    // was logged for the others.
    EXPECT_EQ(uploads().size(), 3u);
    // A UID line and a sent line for each of the three reads, 3 × 2 = 6; even the HTML page adds
    // none.
    EXPECT_EQ(log_.lines().size(), 6u);
}

TEST_F(ScanLoop, PendingWithTagLogsUploadsAndClosesTheCard) {
    peer()._poll_pass();
    EXPECT_THAT(log_.lines(), ElementsAre("[NFC] UID: 04-A2-2B-1C", "[NFC] Scan sent: 200"));
    EXPECT_THAT(uploads(), ElementsAre("04-A2-2B-1C"));
    const auto transmits = fake::calls(fake::Call::transmit);
    ASSERT_EQ(transmits.size(), 1u);
    // The PC/SC command that asks a contactless reader for the card's UID. Its last byte, 00, sets
    // no fixed length, so UIDs of different sizes are read with the same command.
    EXPECT_EQ(transmits[0].command, (std::vector<std::uint8_t>{0xFF, 0xCA, 0x00, 0x00, 0x00}));
    // The upload comes before the card is closed.
    const auto disconnects = fake::calls(fake::Call::disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    // Equal times are accepted, because both events can fall within one tick of the clock.
    EXPECT_GE(disconnects[0].at, requests_to("/api/nfc/scan").at(0).at);
}

// A missing card or reader is an ordinary outcome and stays silent. A status other than 90 00 is
// logged with its two bytes, while a PC/SC failure or an answer too short to hold a status gives
// an error line. A good status with no UID bytes before it is still logged and uploaded. A failure
// on closing comes after the upload, so it adds its line without taking the scan back.
TEST_F(ScanLoop, ReadOutcomesAndTheirLogLines) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::vector<::testing::Matcher<std::string>> logs;
        size_t uploads;
    };
    const std::vector<Case> cases{
        {"status_63_00",
         [] {
             fake::set_card("Reader A", {0x63, 0x00});
         },
         {"[NFC] Read failed: 63 00"},
         0},
        {"no_uid_bytes",
         [] {
             fake::set_card("Reader A", {0x90, 0x00});
         },
         {"[NFC] UID: ", "[NFC] Scan sent: 200"},
         1},
        {"ten_byte_uid",
         [] {
             fake::set_card("Reader A", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0x90, 0x00});
         },
         {"[NFC] UID: 01-02-03-04-05-06-07-08-09-AB", "[NFC] Scan sent: 200"},
         1},
        {"no_card", [] { fake::remove_card("Reader A"); }, {}, 0},
        {"reader_gone_before_the_read", [] { fake::set_readers({}); }, {}, 0},
        {"short_response",
         [] { fake::set_card("Reader A", {0x90}); },
         {StartsWith("[NFC] Error: ")},
         0},
        {"transmit_fails",
         [] { fake::fail_next(fake::Call::transmit, SCARD_E_COMM_DATA_LOST); },
         {StartsWith("[NFC] Error: ")},
         0},
        {"listing_fails",
         [] {
             // Lasts until the next fake::reset(), unlike the one-time failures in the other
             // cases, so that a repeated listing within the same read fails too.
             fake::fail_always(fake::Call::list_size, SCARD_E_NO_SERVICE);
             fake::fail_always(fake::Call::list, SCARD_E_NO_SERVICE);
         },
         {StartsWith("[NFC] Error: ")},
         0},
        {"close_fails_after_upload",
         [] { fake::fail_next(fake::Call::disconnect, SCARD_E_INVALID_HANDLE); },
         {"[NFC] UID: 04-A2-2B-1C", "[NFC] Scan sent: 200", StartsWith("[NFC] Error: ")},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Called for its effect alone: lines from the cases before are not compared again.
        new_log_lines();
        // The reset removes the failures and cards of the case before. The usual reader, card and
        // request are put back next, and only then does arrange() change one of them; in another
        // order this set-up would overwrite the case.
        fake::reset();
        fake::set_readers({"Reader A"});
        fake::set_card("Reader A", {0x04, 0xA2, 0x2B, 0x1C, 0x90, 0x00});
        service_->set_pending(TOKEN, true);  // an upload clears it
        c.arrange();
        const size_t uploads_before = uploads().size();
        peer()._poll_pass();
        EXPECT_THAT(new_log_lines(), ElementsAreArray(c.logs));
        EXPECT_EQ(uploads().size() - uploads_before, c.uploads);
        EXPECT_FALSE(peer().is_scanning());
        EXPECT_EQ(fake::outstanding(), fake::Outstanding{});
    }
}

TEST_F(ScanLoop, UploadAnswersAreLoggedWithTheirStatus) {
    // Only the status counts: an answer far over the cap for read answers is
    // a sent scan like any other.
    const std::vector<dev::DevService::ScriptedAnswer> answers{
        {.status = 401, .body = "{}"},
        {.status = 500, .body = "{}"},
        {.status = 200, .body = R"({"ok":true,"echo":")", .body_repeat_bytes = 2u << 20}};
    for (const auto& answer : answers) {
        service_->set_pending(TOKEN, true);
        service_->script("/api/nfc/scan", {answer});
        peer()._poll_pass();
        EXPECT_THAT(new_log_lines(),
                    ElementsAre("[NFC] UID: 04-A2-2B-1C",
                                "[NFC] Scan sent: " + std::to_string(answer.status)));
    }
    service_->set_pending(TOKEN, true);
    // Without an answer there is no status to log, so the line carries the transport's error
    // instead. The UID line still comes first, as it is written before the upload.
    service_->script("/api/nfc/scan", {{.drop_connection = true}});
    peer()._poll_pass();
    EXPECT_THAT(new_log_lines(),
                ElementsAre("[NFC] UID: 04-A2-2B-1C", StartsWith("[NFC] Send error: ")));
}

// Four polls in a row. The first runs into the 0.3 s time-out, as the answer takes 2 s, and the
// second loses its connection: one condition, said once. The third gets an HTTP 500, which shows
// that the service can be reached and begins another condition. The fourth gets an ordinary
// answer, which ends that one too.
TEST_F(ScanLoop, UnreachableOrSlowServiceIsSaidOnceAndItsReturnToo) {
    settings_.short_timeout = Seconds(0.3);
    // A second bridge, made after the time-out was shortened. It shares neither token nor reader
    // flag with the fixture's bridge, so both are set again below.
    NFCBridge bridge(settings_, IMMEDIATE);
    NFCBridgeTestPeer slow_link(bridge);
    slow_link.token() = TOKEN;
    slow_link.reader_connected() = true;
    service_->script("/api/nfc/pending",
                     {{.delay_ms = 2000},
                      {.drop_connection = true},
                      {.status = 500, .body = "<html>", .content_type = "text/html"}});
    for (int i = 0; i < 3; ++i) slow_link._poll_pass();
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("[Bridge] Service unreachable: "),
                                          "[Bridge] Service reachable again",
                                          "[Bridge] Service answers with errors (HTTP 500)"));
    // None of the three polls brought a pending value, so the card was left alone although a scan
    // is waiting at the service.
    EXPECT_EQ(fake::count(fake::Call::connect), 0);
    // Then the service answers again and the scan goes through.
    slow_link._poll_pass();
    EXPECT_THAT(uploads(), ElementsAre("04-A2-2B-1C"));
    EXPECT_EQ(log_.lines().at(3), "[Bridge] Service answers without errors again");
}

// The rejection belongs to the token and not to a path: two polls answered 401 and a status report
// answered 403 give one line together, with the status that came first.
TEST_F(ScanLoop, RejectedTokenIsSaidOnceWithTheFileToRemove) {
    const std::string token_file = (settings_.state_dir() / "token").string();
    // Once the scripted answers are used up, the polls get the service's own answer. With no scan
    // pending it starts no read, whose lines would mix with those compared here.
    service_->set_pending(TOKEN, false);
    service_->script("/api/nfc/pending", {{.status = 401, .body = R"({"pending":false})"},
                                          {.status = 401, .body = R"({"pending":false})"}});
    peer()._poll_pass();
    peer()._poll_pass();
    service_->script("/api/nfc/reader_status", {{.status = 403, .body = "{}"}});
    peer()._report_status();
    EXPECT_THAT(new_log_lines(), ElementsAre("[Bridge] Token rejected (HTTP 401): remove " +
                                             token_file + " and restart to register again"));
    // A server error says nothing of the token; an answer that takes it does.
    service_->script("/api/nfc/pending", {{.status = 503, .body = "{}"}});
    peer()._poll_pass();
    EXPECT_THAT(new_log_lines(), ElementsAre("[Bridge] Service answers with errors (HTTP 503)"));
    peer()._poll_pass();
    peer()._report_status();
    EXPECT_THAT(new_log_lines(), ElementsAre("[Bridge] Service answers without errors again",
                                             "[Bridge] Token accepted again"));
    // A report from a bridge without a token is refused too, but says nothing.
    NFCBridge idle(settings_);
    NFCBridgeTestPeer(idle)._report_status(false);
    EXPECT_THAT(new_log_lines(), IsEmpty());
}

// The flag set by hand stands for a read under way. A second trigger has to return without
// touching the card and without clearing the flag, since the flag belongs to the read that set it.
TEST_F(ScanLoop, ASecondTriggerDuringAReadLeavesTheFlagToIt) {
    peer().is_scanning() = true;
    peer()._trigger_scan();
    EXPECT_TRUE(peer().is_scanning());
    EXPECT_EQ(fake::count(fake::Call::connect), 0);
    peer()._poll_pass();  // the loop does not poll while a read is under way
    EXPECT_THAT(service_->requests(), IsEmpty());
    // No read will clear it here, and TearDown() expects it cleared.
    peer().is_scanning() = false;
}

// ---- Lifecycle without a token (no threads start) ----

TEST_F(BridgeFixture, StartWithoutTokenStaysIdleAndStopStillReports) {
    // An answer without a token that is no passing failure: start() writes its one line and
    // returns with nothing running.
    service_->script("/api/bridge/register", {{.body = R"({"error":"closed"})"}});
    NFCBridge bridge(settings_);
    bridge.start();
    EXPECT_FALSE(bridge.is_running());
    EXPECT_THAT(log_.lines(), ElementsAre("[Bridge] No token \xE2\x80\x94 cannot start"));
    EXPECT_THAT(reports(), IsEmpty());
    // stop() sends its report even though start() ran nothing, and a second call sends it again.
    // Both bodies are the same, and without a token the header is left out altogether rather than
    // sent empty.
    bridge.stop();
    bridge.stop();
    const auto sent = requests_to("/api/nfc/reader_status");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body).at("reader"), false);
    EXPECT_FALSE(sent[0].header(TOKEN_HEADER).has_value());
}

// ---- Lifecycle with a token: the loops run on threads of their own ----

class Started : public BridgeFixture {
  protected:
    // Settings are changed before any bridge here is started: start_bridge() makes each bridge
    // from settings_ at the time of the call, so a test can still set its own values first. The
    // fixture's bridge_ stays unstarted.
    void SetUp() override {
        BridgeFixture::SetUp();
        settings_.reader_check_interval = 0.1s;
        settings_.poll_interval = 0.1s;
        settings_.register_retry_first = 0.2s;
        settings_.register_retry_longest = 0.4s;
    }
    // A bridge that its test has already stopped is stopped a second time here; that is allowed
    // and only sends one more report.
    void TearDown() override {
        // stop() joins every thread of the bridge: nothing holds a handle after it.
        for (auto& bridge : started_) bridge->stop();
        started_.clear();
        BridgeFixture::TearDown();
    }

    // The reference stays good when further bridges are added, because the vector moves its
    // pointers and not the bridges. IMMEDIATE is not passed here, so the default condition rules
    // apply and a single failed exchange need not give a line.
    NFCBridge& start_bridge() {
        NFCBridge& bridge = *started_.emplace_back(std::make_unique<NFCBridge>(settings_));
        bridge.start();
        return bridge;
    }

    // stop() on a thread of its own; the future is ready once it has returned.
    static std::future<void> stop_in_background(NFCBridge& bridge) {
        // A future from std::async waits for its thread when it is destroyed. As a local of the
        // test it goes before TearDown() clears started_, so the bridge captured by reference
        // outlives the call.
        return std::async(std::launch::async, [&bridge] { bridge.stop(); });
    }

    // Bounds a wait that must end on its own event; only a fault reaches it.
    static constexpr auto HUNG = 60s;

    // Owned by the fixture and not by the test: a failed ASSERT leaves the test early, and
    // TearDown() still has to find the bridge and stop its threads.
    std::vector<std::unique_ptr<NFCBridge>> started_;
};

TEST_F(Started, StartReportsGoOutOneAtATimeAndTheLastCarriesTheReader) {
    // The watcher finds the reader at once while the start report is still
    // waiting for its slow answer: the watcher's report must wait for it,
    // or the two race and the service may keep the stale one.
    fake::set_readers(A);
    // With a token saved beforehand, start() goes straight to its loops and sends no registration.
    save_token(settings_, TOKEN);
    service_->script("/api/nfc/reader_status", {{.body = "{}", .delay_ms = 400}});
    start_bridge();
    ASSERT_TRUE(service_->wait_for(
        [](const auto& requests) {
            // Two reports are enough: the one start() sends and the watcher's first.
            return std::count_if(requests.begin(), requests.end(), [](const auto& request) {
                       return request.path == "/api/nfc/reader_status";
                   }) >= 2;
        },
        5s));
    const auto sent = requests_to("/api/nfc/reader_status");
    // The first report's answer is held back for 400 ms. A second report that waits for that
    // answer cannot arrive sooner, so a smaller gap means that the two overlapped.
    EXPECT_GE(sent[1].at - sent[0].at, 400ms) << "two reports were in flight at once";
    EXPECT_EQ(reports().back(), (Report{true, "Reader A"}));
}

// Four scripted failures, then the service's own answer to the fifth attempt, which registers the
// bridge. A dropped connection and the 5xx answers count as failures that may pass, so the retry
// goes on after start() has returned.
TEST_F(Started, RegistrationThatMayPassIsTriedAgainWithGrowingPausesThenStarts) {
    service_->script("/api/bridge/register",
                     {{.drop_connection = true},
                      {.status = 503, .body = "<html>down</html>", .content_type = "text/html"},
                      {.status = 502, .body = R"({"error":"upstream"})"},
                      {.status = 504, .body = "{}"}});
    NFCBridge& bridge = start_bridge();
    EXPECT_FALSE(bridge.is_running());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the log line and not for is_running(), because the whole log is compared below and
    // must be complete by then.
    while (!::testing::Value(log_.lines(), ::testing::Contains("[Bridge] Started")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(bridge.is_running());
    const auto attempts = requests_to("/api/bridge/register");
    ASSERT_EQ(attempts.size(), 5u);
    // Pauses of 0.2 s, then 0.4 s, never longer; each less up to a fifth.
    EXPECT_GE(attempts[1].at - attempts[0].at, 160ms);
    // The first pause is 0.2 s, and less a fifth that is 160 ms. The others are 0.4 s, the longest
    // allowed, and less a fifth 320 ms. Only lower bounds are checked, since a busy machine can
    // stretch a pause but not shorten it.
    for (size_t i = 2; i < attempts.size(); ++i)
        EXPECT_GE(attempts[i].at - attempts[i - 1].at, 320ms);
    const auto tokens = service_->tokens();
    ASSERT_EQ(tokens.size(), 2u);  // the fixture's, then this one
    // The new token has to be in use at once, in the first report, and also saved, so that a later
    // start finds it without registering.
    EXPECT_EQ(requests_to("/api/nfc/reader_status").at(0).header(TOKEN_HEADER), tokens.back());
    EXPECT_EQ(load_token(settings_), tokens.back());
    EXPECT_THAT(log_.lines(),
                ElementsAre(StartsWith("[Bridge] Registration failed: "),
                            "[Bridge] No token \xE2\x80\x94 cannot start",
                            StartsWith("[Bridge] Registration failed: "),  // the HTML page
                            StartsWith("[Bridge] Registered: "), "[Bridge] Started"));
}

// All three generators advance once per round, so draws are compared like for like: two with the
// same seed must agree each time, and one with another seed must differ somewhere. The seeds are
// fixed, so the range checks do not depend on chance from run to run.
TEST(RetryPause, SpreadsAFifthEitherWayAndDiffersBetweenBridges) {
    std::mt19937 one(1), same(1), other(2);
    // Both start outside the expected range of 0.8 to 1.2, so the first draw replaces them.
    double lowest = 2, highest = 0;
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        // Dividing two durations gives a plain ratio: a pause of 9 s over 10 s is 0.9.
        const double factor = NFCBridgeTestPeer::jittered_pause(10s, one) / 10s;
        EXPECT_EQ(NFCBridgeTestPeer::jittered_pause(10s, same) / 10s,
                  factor);  // the seed alone decides
        // Gathered over all rounds, because a single pair of equal draws would prove nothing.
        differs |= NFCBridgeTestPeer::jittered_pause(10s, other) / 10s != factor;
        lowest = std::min(lowest, factor);
        highest = std::max(highest, factor);
    }
    EXPECT_GE(lowest, 0.8);
    EXPECT_LE(highest, 1.2);
    EXPECT_LT(lowest, 0.82);  // the whole range is used
    EXPECT_GT(highest, 1.18);
    EXPECT_TRUE(differs);
}

// The counterpart of the failures that may pass: a 403 or 404 ends the matter whatever its body,
// and so does an answer that is no JSON or holds no token. Asking again would bring the same
// refusal.
TEST_F(Started, RegistrationTheServiceRefusesIsNotTriedAgain) {
    const std::vector<dev::DevService::ScriptedAnswer> refusals{
        {.status = 403, .body = R"({"error":"registration closed"})"},
        {.status = 404, .body = "<html>no</html>", .content_type = "text/html"},
        {.body = "not json"},
        {.body = R"({"name":"no token here"})"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.status);
        // Also forgets the requests of the round before; otherwise the count of one attempt
        // checked below would grow with each refusal.
        service_->reset();
        service_->script("/api/bridge/register", {refusal});
        NFCBridge& bridge = start_bridge();
        EXPECT_FALSE(bridge.is_retrying_registration());  // no retry began
        bridge.stop();
        EXPECT_EQ(requests_to("/api/bridge/register").size(), 1u);
        EXPECT_FALSE(bridge.is_running());
    }
}

TEST_F(Started, StopWakesTheRetryAndBothLoopsFromTheirWaitsAtOnce) {
    // Waits far longer than any test: only a stop that wakes them ends it.
    settings_.register_retry_first = 3600s;
    settings_.register_retry_longest = 3600s;
    settings_.reader_check_interval = 3600s;
    settings_.poll_interval = 3600s;
    service_->script("/api/bridge/register", {{.status = 503, .body = "{}"}});
    NFCBridge& retrying = start_bridge();
    ASSERT_TRUE(retrying.is_retrying_registration());
    auto stopped = stop_in_background(retrying);
    // HUNG is 60 s against waits of 3600 s, so a wait that is not woken shows as a failure here
    // instead of as a slow pass.
    ASSERT_EQ(stopped.wait_for(HUNG), std::future_status::ready)
        << "the retry's wait was not woken";
    EXPECT_FALSE(retrying.is_retrying_registration());
    // Being woken ends the retry; it must not be taken for the end of the pause and lead to a
    // second attempt.
    EXPECT_EQ(requests_to("/api/bridge/register").size(), 1u);

    // The watcher past its first pass (its report is out), in its wait; the
    // poll loop, which found no reader yet, in its own.
    fake::set_readers(A);
    save_token(settings_, TOKEN);
    NFCBridge& running = start_bridge();
    ASSERT_TRUE(running.is_running());
    ASSERT_TRUE(service_->wait_for(
        [](const auto& requests) {
            return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
                       return r.path == "/api/nfc/reader_status";
                   }) >= 3;  // the first bridge's stop, this one's start, its watcher's
        },
        HUNG));
    // Counted only once the watcher's own report is in, so that the one report added after it can
    // only be the stop's.
    const size_t reports_before = reports().size();
    // The future held so far is already ready, so replacing it does not block.
    stopped = stop_in_background(running);
    ASSERT_EQ(stopped.wait_for(HUNG), std::future_status::ready) << "a loop's wait was not woken";
    EXPECT_FALSE(running.is_running());
    EXPECT_EQ(reports().size(), reports_before + 1);
    EXPECT_EQ(reports().back(), (Report{false, ""}));
}

// The poll begins only after the watcher has found the reader, so the test waits for its request
// before it stops the bridge. The log is compared in any order: the start and the watcher write
// their lines from different threads, and either can be first.
TEST_F(Started, AnIdlePollWaitingForItsAnswerIsCancelledByTheStop) {
    settings_.short_timeout = 3600s;  // the poll's own time-out never ends it here
    fake::set_readers(A);
    save_token(settings_, TOKEN);
    // 3,600,000 ms is the same hour as the time-out above, so within HUNG neither side ends the
    // request by itself.
    service_->script("/api/nfc/pending", {{.body = R"({"pending":false})", .delay_ms = 3600000}});
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(service_->wait_for(
        [](const auto& requests) {
            return std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.path == "/api/nfc/pending"; });
        },
        HUNG));
    auto stopped = stop_in_background(bridge);
    ASSERT_EQ(stopped.wait_for(HUNG), std::future_status::ready) << "the poll was waited for";
    EXPECT_EQ(reports().back(), (Report{false, ""}));
    // A cancelled poll says nothing of the link to the service.
    EXPECT_THAT(log_.lines(),
                ::testing::UnorderedElementsAre("[Bridge] Started", "[NFC] Reader: Reader A"));
}

// Unlike an idle poll, an upload is not cancelled by a stop: its UID has been read and would be
// lost. stop() therefore has to outlast the answer, which takes one second.
TEST_F(Started, AnUploadUnderWayWhenTheStopComesReachesTheServiceAndIsLogged) {
    fake::set_readers(A);
    fake::set_card("Reader A", {0x04, 0xA2, 0x2B, 0x1C, 0x90, 0x00});
    save_token(settings_, TOKEN);
    service_->set_pending(TOKEN, true);
    // The service takes its time over the upload's answer.
    service_->script("/api/nfc/scan", {{.body = "{}", .delay_ms = 1000}});
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(service_->wait_for(
        [](const auto& requests) {
            return std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.path == "/api/nfc/scan"; });
        },
        HUNG));
    // The upload's request has arrived but its answer is still held back, so the stop falls into
    // the middle of the exchange.
    bridge.stop();
    EXPECT_THAT(log_.lines(), ::testing::Contains("[NFC] Scan sent: 200"));
    const auto uploads_seen = requests_to("/api/nfc/scan");
    ASSERT_EQ(uploads_seen.size(), 1u);
    EXPECT_FALSE(uploads_seen[0].dropped);
    EXPECT_EQ(nlohmann::json::parse(uploads_seen[0].body).at("uid"), "04-A2-2B-1C");
    // The card was let go, and the stop's report came after the upload.
    EXPECT_EQ(fake::outstanding(), fake::Outstanding{});
    EXPECT_GT(requests_to("/api/nfc/reader_status").back().at, uploads_seen[0].at);
    EXPECT_EQ(reports().back(), (Report{false, ""}));
}

// Forces one particular interleaving: the watcher is caught inside a listing, the stop begins, and
// only then may the listing return with a reader. The watcher's report must still go out before
// the last one, or the service would be left believing that a reader is there.
TEST_F(Started, NoWatcherReportReachesTheServiceAfterTheLastReport) {
    save_token(settings_, TOKEN);
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(bridge.is_running());
    // The watcher is in a pass that will find a reader when the stop comes.
    fake::hold_listings();
    // Attached after the listings are held, so the pass this change starts is sure to be caught
    // before it can report.
    fake::set_readers(A);
    fake::wait_for_held_listing();
    auto stopped = stop_in_background(bridge);
    while (bridge.is_running()) std::this_thread::yield();  // the stop has begun
    // is_running() already turns false when the stop begins, while the watcher is still in its
    // pass. Released earlier, the pass could be over before the stop.
    fake::release_listings();
    ASSERT_EQ(stopped.wait_for(HUNG), std::future_status::ready);
    // Whatever the watcher found is reported before the stop's own report.
    ASSERT_TRUE(service_->wait_for(
        [](const auto& requests) {
            // The start's report, the watcher's and the stop's.
            return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
                       return r.path == "/api/nfc/reader_status";
                   }) >= 3;
        },
        HUNG));
    EXPECT_THAT(reports(),
                ElementsAre(Report{false, ""}, Report{true, "Reader A"}, Report{false, ""}));
}

// ---- The watcher's wait between passes ----

class Watching : public Started {
  protected:
    // The saved token keeps registration lines and requests out of these tests, and the token must
    // be there before start_bridge() is called.
    void SetUp() override {
        Started::SetUp();
        save_token(settings_, TOKEN);
    }

    // Blocks until `times` log lines start with `start`, or 10 s pass.
    bool wait_for_lines(const std::string& start, size_t times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The count is looked at before the deadline, so a line written during the last sleep is
        // still found. On a time-out the result is false and leaves it to the caller to fail.
        while (lines_starting(start) < times) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    size_t lines_starting(const std::string& start) const {
        const auto lines = log_.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            // Searching backwards from position 0 can match only at the beginning of the line,
            // which makes this a prefix test.
            return line.rfind(start, 0) == 0;
        }));
    }
    // The watcher is blocked in PC/SC's notification.
    static bool watching() { return fake::wait_for_blocked_waits(1, 10s); }
};

TEST_F(Watching, ReaderAttachedAndRemovedDuringABlockedWaitAreFoundAtOnce) {
    start_bridge();
    // The first passes must be over and the wait begun before the listings are counted, or a late
    // listing would look like one that the change started.
    ASSERT_TRUE(watching());
    // Between the passes that changes start, the watcher lists nothing: the
    // check interval (0.1 s here) does not pace it.
    const int listings = fake::count(fake::Call::list);
    fake::set_readers(A);
    ASSERT_TRUE(wait_for_lines("[NFC] Reader: Reader A"));
    // Waiting until the watcher blocks again makes the count below final: its pass is over by
    // then.
    ASSERT_TRUE(watching());
    EXPECT_EQ(fake::count(fake::Call::list), listings + 1);
    fake::set_readers(NONE);
    ASSERT_TRUE(wait_for_lines("[NFC] Reader disconnected"));
    ASSERT_TRUE(watching());
    EXPECT_EQ(fake::count(fake::Call::list), listings + 2);
    EXPECT_THAT(reports(),
                ElementsAre(Report{false, ""}, Report{true, "Reader A"}, Report{false, ""}));
    // Each listing opens a context of its own, and the watch keeps a single one through all its
    // waits. Three listings, for example, make four contexts.
    EXPECT_EQ(fake::count(fake::Call::establish) - fake::count(fake::Call::list), 1)
        << "the watch opened more than its one context";
}

TEST_F(Watching, ReaderSwappedDuringABlockedWaitIsTheNewReader) {
    fake::set_readers(A);
    start_bridge();
    ASSERT_TRUE(wait_for_lines("[NFC] Reader: Reader A"));
    ASSERT_TRUE(watching());
    // The readers change in a single step, so the watcher goes from A to B in one pass and never
    // sees an empty list.
    fake::set_readers(B);
    ASSERT_TRUE(wait_for_lines("[NFC] Reader: Reader B"));
    ASSERT_TRUE(watching());
    EXPECT_EQ(lines_starting("[NFC] Reader disconnected"), 0u);
}

TEST_F(Watching, PcscServiceGoneDuringABlockedWaitGivesTheSameLinesAndTheWatchComesBack) {
    fake::set_readers(A);
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(wait_for_lines("[NFC] Reader: Reader A"));
    ASSERT_TRUE(watching());
    // Set before the wait is made to fail: the failing wait wakes the watcher, whose next listing
    // must already find the service gone.
    fake::fail_always(fake::Call::establish, SCARD_E_NO_SERVICE);
    fake::fail_next(fake::Call::wait, SCARD_E_NO_SERVICE);  // what the blocked wait hears
    ASSERT_TRUE(wait_for_lines("[NFC] PC/SC service not available: "));
    EXPECT_FALSE(NFCBridgeTestPeer(bridge).reader_connected());
    // Listed on the interval while the service is away, said once.
    const int listings = fake::count(fake::Call::establish);
    // Attempts are counted by contexts and not by listings, because a listing whose context cannot
    // be opened gets no further. Three more of them show that the watcher has gone back to its
    // interval.
    ASSERT_TRUE(fake::wait_for_count(fake::Call::establish, listings + 3, 10s));
    EXPECT_EQ(lines_starting("[NFC] PC/SC service not available: "), 1u);

    // Takes back the lasting failure set above, so that contexts can be opened again from here on.
    fake::fail_next(fake::Call::establish, SCARD_S_SUCCESS, 0);
    ASSERT_TRUE(wait_for_lines("[NFC] PC/SC service available again"));
    ASSERT_TRUE(watching()) << "the watch did not come back with the service";
    EXPECT_TRUE(NFCBridgeTestPeer(bridge).reader_connected());
    // The prefix fits both "Reader: Reader A" and "Reader disconnected", so a count of one also
    // shows that the loss of the service was not logged as an unplugged reader.
    EXPECT_EQ(lines_starting("[NFC] Reader"), 1u) << "the same reader is not said again";
    // Losing the whole service is not the same as a notification that does not work, so the line
    // about listing on the interval must not appear.
    EXPECT_EQ(lines_starting("[NFC] PC/SC change notification"), 0u);
}

TEST_F(Watching, WithoutNotificationTheWatcherListsOnTheIntervalAndSaysSoOnce) {
    fake::fail_always(fake::Call::wait, SCARD_E_UNKNOWN_READER);
    start_bridge();
    // No reader has changed yet, so three listings can come from the interval alone.
    ASSERT_TRUE(fake::wait_for_count(fake::Call::list, 3, 10s));
    fake::set_readers(A);
    ASSERT_TRUE(wait_for_lines("[NFC] Reader: Reader A"));
    // Counted again after a reader was found: a change must not end the listing on the interval.
    const int listings = fake::count(fake::Call::list);
    ASSERT_TRUE(fake::wait_for_count(fake::Call::list, listings + 3, 10s));
    const auto lines = log_.lines();
    // Compares the beginning and the end of the line and leaves the error text between them open.
    // The 0.1 s at the end is the reader_check_interval set in Started::SetUp().
    const auto said = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.rfind(
                   "[NFC] PC/SC change notification not available (wait for reader "
                   "changes: ",
                   0) == 0 &&
               line.ends_with("); listing readers every 0.1 s");
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
}

TEST_F(Watching, StopEndsABlockedWaitBeforeItReturns) {
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(watching());
    bridge.stop();
    // With a limit of 0 ms this looks at the state once and waits for nothing, so the blocked wait
    // must be over when stop() returns.
    EXPECT_TRUE(fake::wait_for_blocked_waits(0, 0ms)) << "stop() returned with the watch blocked";
}

TEST_F(Watching, ABegunStopEndsTheBlockedWaitAndTheStopStillReportsLast) {
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(watching());
    // Wakes the watcher without finishing the stop: the last report goes out only with the stop()
    // call below.
    bridge.begin_stop();
    EXPECT_TRUE(fake::wait_for_blocked_waits(0, HUNG)) << "the watch went on until the stop";
    const size_t reports_before = reports().size();
    bridge.stop();
    EXPECT_FALSE(bridge.is_running());
    ASSERT_EQ(reports().size(), reports_before + 1);
    EXPECT_EQ(reports().back(), (Report{false, ""}));
}

TEST_F(Watching, TheCallersEndComesOnceTheLastReportIsAnswered) {
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(watching());
    const size_t reports_before = reports().size();
    int calls = 0;
    size_t reports_then = 0;
    std::optional<int> status_then;
    // The callback gets the last report's result and runs before stop() returns, so it may capture
    // the test's locals by reference.
    const HttpResult last = bridge.stop([&](const HttpResult& report) {
        ++calls;
        reports_then = reports().size();
        if (report.ok()) status_then = report.response->status;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reports_then, reports_before + 1) << "the caller's end came before the last report";
    ASSERT_TRUE(last.ok()) << last.error;
    // An optional that was never set is unequal to any status, so this fails as well when the
    // callback saw a report without an answer.
    EXPECT_EQ(status_then, last.response->status);
    EXPECT_TRUE(fake::wait_for_blocked_waits(0, 0ms)) << "stop() returned with the watch blocked";
}

TEST_F(Watching, TheBlockedWaitIsCancelledBesideTheLastReportNotAfterIt) {
    // The service holds the last report's answer: a cancel that waited for
    // the report would begin only once that answer is out.
    constexpr auto HELD = 2s;
    // Longer than the 2 s the answer is held, so the last report ends with its answer and not with
    // a time-out.
    settings_.short_timeout = 10s;
    NFCBridge& bridge = start_bridge();
    ASSERT_TRUE(watching());
    const size_t reports_before = requests_to("/api/nfc/reader_status").size();
    // Scripted only after the start's report has had its answer, and with no reader attached the
    // watcher sends none, so the delay falls on the stop's report.
    service_->script("/api/nfc/reader_status",
                     {{.body = "{}", .delay_ms = static_cast<int>(HELD / 1ms)}});
    bridge.stop();
    const auto sent = requests_to("/api/nfc/reader_status");
    ASSERT_EQ(sent.size(), reports_before + 1);
    const auto cancels = fake::calls(fake::Call::cancel);
    ASSERT_FALSE(cancels.empty()) << "the blocked wait was not cancelled";
    // The report's arrival plus the 2 s hold is the moment its answer goes out. A cancel before
    // that moment cannot have waited for the answer.
    EXPECT_LT(cancels.front().at, sent.back().at + HELD)
        << "the wait was cancelled only once the last report had its answer";
}

// The panel's read is the reader's own, with the program's pacing: it needs
// no bridge and no token, asks nothing of the service and writes no line.
TEST_F(BridgeFixture, ThePanelsReadUsesTheReaderOnly) {
    // The reader and card are attached in the fake alone; no watcher pass runs, so the read has to
    // find them by itself.
    fake::set_readers({"Reader A"});
    fake::set_card("Reader A", {0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x90, 0x00});
    // Of the nine bytes in the card's answer the last two are the status, which leaves a UID of
    // seven. The call takes its time limit and pauses as arguments and does not go through
    // bridge_.
    EXPECT_EQ(read_uid_until(1s, ReadPacing{settings_.no_reader_pause, settings_.read_retry_pause}),
              "04-12-34-56-78-9A-BC");
    EXPECT_THAT(service_->requests(), IsEmpty());
    EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace velnor
