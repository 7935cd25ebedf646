// The program as built, with a real pcscd: the reader watcher and the scan
// request loop end to end, from the virtual tag to the service's records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig_e2e_fixture.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Not;
using testing::RIG_READER;
using testing::RIG_TOKEN;
using ::testing::StartsWith;

// Each test puts a virtual card on the rig, marks a scan as pending at the service, and checks
// both ends: the lines the bridge logged and the requests the service recorded. Before acting,
// tests often note how many lines or requests exist and pass that index on, so older output cannot
// satisfy a later check. The bridge is started through start_bridge_with_reader, which returns
// only after the reader has been both logged and reported. Waits come before counts of zero, so
// that an absence is judged only after the bridge has done something.
const std::string READER_LINE = std::string("[NFC] Reader: ") + RIG_READER;

class ReaderE2E : public testing::RigE2EFixture {
  protected:
    // Lines the program wrote from index `from` on.
    std::vector<std::string> lines_from(size_t from) const {
        // One snapshot supplies both iterators, since the program may write more lines at any
        // moment.
        const auto all = bridge_->lines();
        // An index past the end is clamped, which gives an empty list instead of an invalid
        // iterator.
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

    // Waits for the log line of a finished upload after line `from`, and
    // expects "[NFC] UID: {uid}" right before it.
    void expect_uid_then_sent(const std::string& uid, size_t from) {
        // The wait leaves the status open, so an upload answered with another code fails in the
        // comparison below and not as a time-out.
        ASSERT_TRUE(bridge_->wait_for_line("[NFC] Scan sent: ", 20s, from)) << bridge_->output();
        const auto lines = lines_from(from);
        const auto uid_line = std::find(lines.begin(), lines.end(), "[NFC] UID: " + uid);
        ASSERT_NE(uid_line, lines.end()) << bridge_->output();
        // Without this check a UID line that is the last one would make the next line dereference
        // the end.
        ASSERT_NE(uid_line + 1, lines.end());
        EXPECT_EQ(*(uid_line + 1), "[NFC] Scan sent: 200");
    }

    // A report carrying this reader state has been received, after the
    // first `skip` recorded requests.
    bool wait_for_report(bool reader, const std::string& name, size_t skip = 0) {
        // The skip index counts recorded requests of every path, not reports, so callers take it
        // from service_->requests().size().
        return service_->wait_for(
            [&](const auto& requests) {
                for (size_t i = skip; i < requests.size(); ++i) {
                    const auto& request = requests[i];
                    if (request.path != "/api/nfc/reader_status") continue;
                    const auto body = nlohmann::json::parse(request.body);
                    if (body.at("reader") == reader && body.at("reader_name") == name) return true;
                }
                return false;
            },
            20s);
    }
};

TEST_F(ReaderE2E, ReaderAttachedBeforeStartIsLoggedAndReported) {
    start_bridge_with_reader();
    ASSERT_TRUE(wait_for_report(true, RIG_READER));
    EXPECT_EQ(bridge_->count_lines("[NFC] Reader: "), 1u);
    for (const auto& report : reports()) {
        // Reports without a reader are passed over; the wait above has already seen at least one
        // that is checked here.
        if (report.at("reader") != true) continue;
        EXPECT_EQ(report.at("device_name"), "E2E-DESK");
        EXPECT_THAT(report.at("platform").get<std::string>(), StartsWith("Windows "));
    }
}

TEST_F(ReaderE2E, RequestedScansArriveAsUidText) {
    struct Case {
        const char* hex;
        const char* text;
    };
    // UIDs of 4, 7 and 10 bytes, the three lengths of ISO 14443 Type A. Each byte becomes two
    // digits with a dash between bytes, so 10 bytes give 29 characters.
    const Case cases[] = {
        {"04A22B1C", "04-A2-2B-1C"},
        {"04123456789ABC", "04-12-34-56-78-9A-BC"},
        {"88041122334455667788", "88-04-11-22-33-44-55-66-77-88"},
    };
    start_bridge_with_reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        rig_->insert_card({.uid = c.hex});
        // Taken before the scan is requested, so the UID line of the previous case cannot match.
        const size_t from = bridge_->lines().size();
        EXPECT_EQ(request_scan(), std::string(c.text));
        expect_uid_then_sent(c.text, from);
        EXPECT_EQ(service_->bridges().at(0).uids.back(), c.text);
    }
    for (const auto& request : service_->requests()) {
        if (request.path == "/api/nfc/scan") {
            EXPECT_EQ(request.header("X-Velnor-Token"), RIG_TOKEN);
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
}

TEST_F(ReaderE2E, OtherStatusWordIsLoggedAndNothingUploaded) {
    rig_->insert_card({.uid = "04A22B1C", .status_word = "6300"});
    start_bridge_with_reader();
    service_->set_pending(RIG_TOKEN, true);
    // The two status bytes appear apart in the log: 6300 is printed as 63 00. This line also
    // proves that a read took place, so the zero counts below are not merely an early look.
    EXPECT_TRUE(bridge_->wait_for_line("[NFC] Read failed: 63 00", 20s)) << bridge_->output();
    service_->set_pending(RIG_TOKEN, false);
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);
    EXPECT_EQ(bridge_->count_lines("[NFC] UID: "), 0u);
}

TEST_F(ReaderE2E, PendingWithoutCardIsRetriedSilentlyUntilACardArrives) {
    start_bridge_with_reader();
    const size_t from = bridge_->lines().size();
    service_->set_pending(RIG_TOKEN, true);
    // Every poll answered "pending" makes a read attempt on the empty reader.
    ASSERT_TRUE(wait_for_more_polls(3)) << bridge_->output();
    // Only lines of the reader part must be missing; the bridge may log under other prefixes.
    for (const auto& line : lines_from(from)) EXPECT_THAT(line, Not(StartsWith("[NFC]")));
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);

    // The scan requested before is still pending and is not requested again, so the upload must
    // come from the bridge's own retries.
    rig_->insert_card({.uid = "04A22B1C"});
    ASSERT_TRUE(wait_for_requests("/api/nfc/scan", 1, 30s)) << bridge_->output();
    EXPECT_EQ(uploads().at(0), "04-A2-2B-1C");
    expect_uid_then_sent("04-A2-2B-1C", from);
}

TEST_F(ReaderE2E, RemovedReaderIsLoggedReportedAndFoundAgain) {
    rig_->insert_card({.uid = "04A22B1C"});
    start_bridge_with_reader();
    ASSERT_TRUE(wait_for_report(true, RIG_READER));

    // Without this index, a report from before the removal could satisfy the wait for one without
    // a reader.
    const size_t before_removal = service_->requests().size();
    remove_reader();
    EXPECT_TRUE(wait_for_report(false, "", before_removal));

    const size_t before_return = service_->requests().size();
    rig_->restart(/*with_reader=*/true);
    // The first of the two lines was logged at the start, so the second proves that the reader was
    // found again.
    EXPECT_TRUE(bridge_->wait_for_count(READER_LINE, 2, 20s)) << bridge_->output();
    EXPECT_TRUE(wait_for_report(true, RIG_READER, before_return));
    EXPECT_EQ(request_scan(), "04-A2-2B-1C"s);
}

TEST_F(ReaderE2E, PcscdRestartUnderARunningBridgeIsSurvived) {
    rig_->insert_card({.uid = "04A22B1C"});
    start_bridge_with_reader();
    rig_->restart();  // the card comes back with the new pcscd
    EXPECT_EQ(request_scan(), "04-A2-2B-1C"s);
    // The same reader after the restart: nothing to log.
    EXPECT_EQ(bridge_->count_lines("[NFC] Reader"), 1u) << bridge_->output();
    // The count above uses the prefix without a colon, so it would also include a disconnect line;
    // this one rules out a logged error.
    EXPECT_EQ(bridge_->count_lines("[NFC] Error: "), 0u) << bridge_->output();
}

TEST_F(ReaderE2E, SlowCardStillGetsItsUidUploaded) {
    rig_->insert_card({.uid = "04A22B1C", .delay_ms = 2500});
    start_bridge_with_reader();
    const size_t from = bridge_->lines().size();
    EXPECT_EQ(request_scan(), "04-A2-2B-1C"s);
    expect_uid_then_sent("04-A2-2B-1C", from);
}

TEST_F(ReaderE2E, ShortAnswerIsAnErrorAndTheBridgeKeepsServing) {
    rig_->insert_card({.uid = "04A22B1C", .short_answer = true});
    start_bridge_with_reader();
    service_->set_pending(RIG_TOKEN, true);
    ASSERT_TRUE(bridge_->wait_for_line("[NFC] Error: ", 20s)) << bridge_->output();
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);

    // The scan is still pending; a sound card satisfies it.
    rig_->insert_card({.uid = "04A22B1C"});
    ASSERT_TRUE(wait_for_requests("/api/nfc/scan", 1, 30s)) << bridge_->output();
    EXPECT_EQ(uploads().at(0), "04-A2-2B-1C");
}

TEST_F(ReaderE2E, CardRemovedDuringAReadDoesNoHarm) {
    // The long delay keeps the read open while the test notices it and pulls the card.
    rig_->insert_card({.uid = "04A22B1C", .delay_ms = 5000});
    start_bridge_with_reader();
    service_->set_pending(RIG_TOKEN, true);
    // The bridge holds the card while its GET DATA waits for the slow answer.
    ASSERT_TRUE(testing::wait_until([] { return testing::card_in_use(RIG_READER); }, 30s));
    // Only now is a read known to be under way; pulled earlier, the card would merely be absent,
    // which is the silent case.
    rig_->remove_card();
    ASSERT_TRUE(bridge_->wait_for_line("[NFC] Error: ", 20s)) << bridge_->output();
    EXPECT_TRUE(bridge_alive());
    EXPECT_EQ(count_requests("/api/nfc/scan"), 0u);
    EXPECT_EQ(bridge_->count_lines("[NFC] UID: "), 0u);

    // The request set above is still pending, so this card, which answers without delay, must be
    // uploaded by the same process.
    rig_->insert_card({.uid = "04A22B1C"});
    ASSERT_TRUE(wait_for_requests("/api/nfc/scan", 1, 30s)) << bridge_->output();
    EXPECT_EQ(uploads().at(0), "04-A2-2B-1C");
    EXPECT_TRUE(bridge_alive());
}

}  // namespace
}  // namespace velnor
