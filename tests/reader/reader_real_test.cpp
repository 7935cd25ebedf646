// Reader access against a real pcscd (private instance, vpcd virtual reader,
// velnor-vcard tag) through the real libpcsclite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string_view>

#include "pcsc_api.hpp"
#include "reader/reader.hpp"
#include "reader/reader_watch.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velnor::testing::PcscRig;
using velnor::testing::RIG_READER;
using velnor::testing::RIG_SECOND_READER;
using velnor::testing::VcardOptions;

constexpr ReadPacing FAST{.no_reader_pause = 50ms, .retry_pause = 30ms};
using Outcome = ReaderWatch::Outcome;

// A wait that ends promptly did not end by its time-out.
constexpr auto LONG_WAIT = 60s;

// The outcome of a wait on another thread, once it has ended.
Outcome ended(std::future<Outcome>& wait) {
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready) << "the wait did not end";
    return wait.get();
}

// Wine's winscard drops the states a change wait is given, so every wait
// answers at once that the reader changed: the watch then says PC/SC has no
// notification, and the bridge lists readers on its interval instead
// (reader_wine_e2e runs that). Blocked waits cannot be shown there.
bool waits_answer_at_once() {
#ifdef _WIN32
    ReaderWatch probe;
    try {
        probe.wait(RIG_READER, 300ms);
    } catch (const PcscError& error) {
        return std::string_view(error.what()).starts_with("wait for reader changes");
    }
#endif
    return false;
}
constexpr const char* WAITS_ANSWER_AT_ONCE =
    "this PC/SC answers every change wait at once (Wine's winscard): the watch lists instead";

class RealReader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
        rig_.emplace();
        rig_->start();
    }

    PcscRig& rig() { return *rig_; }

  private:
    std::optional<PcscRig> rig_;
};

TEST_F(RealReader, ListsTheVirtualReaderFirst) {
    EXPECT_THAT(list_readers(), ElementsAre(RIG_READER, RIG_SECOND_READER));
}

TEST_F(RealReader, EmptyFieldIsTheNoCardFailure) {
    EXPECT_THROW(CardConnection{RIG_READER}, NoCardError);
    EXPECT_EQ(read_uid_until(300ms, FAST), std::nullopt);
}

TEST_F(RealReader, ReadsUidsOfEveryLength) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"04A22B1C", "04-A2-2B-1C"},
        {"04123456789ABC", "04-12-34-56-78-9A-BC"},
        {"88041122334455667788", "88-04-11-22-33-44-55-66-77-88"},
    };
    for (const auto& [hex, text] : cases) {
        SCOPED_TRACE(hex);
        rig().insert_card({.uid = hex});
        EXPECT_EQ(read_uid_until(5s, FAST), text);
        rig().remove_card();
    }
}

TEST_F(RealReader, OtherStatusWordComesBackAsIs) {
    rig().insert_card({.uid = "04A22B1C", .status_word = "6300"});
    CardConnection card(RIG_READER);
    const ApduResponse response = card.transmit(GET_UID_APDU);
    EXPECT_EQ(response.sw1, 0x63);
    EXPECT_EQ(response.sw2, 0x00);
    EXPECT_THAT(response.data, IsEmpty());
    card.close();
    EXPECT_EQ(read_uid_until(300ms, FAST), std::nullopt);
}

TEST_F(RealReader, SingleByteAnswerIsAFailure) {
    rig().insert_card({.uid = "04A22B1C", .short_answer = true});
    CardConnection card(RIG_READER);
    EXPECT_THROW(card.transmit(GET_UID_APDU), PcscError);
}

TEST_F(RealReader, OverlappingReadsOfOneReaderAllSucceed) {
    rig().insert_card({.uid = "04A22B1C", .delay_ms = 50});
    std::vector<std::future<std::optional<std::string>>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::async(std::launch::async, [] { return read_uid_until(5s, FAST); }));
    }
    for (auto& read : reads) EXPECT_EQ(read.get(), "04-A2-2B-1C");
}

TEST_F(RealReader, ListingFollowsPcscdStopAndRestart) {
    rig().insert_card({.uid = "04A22B1C"});
    rig().stop();
    try {
        list_readers();
        ADD_FAILURE() << "list_readers did not throw with pcscd down";
    } catch (const PcscError& e) {
        EXPECT_EQ(e.code(), SCARD_E_NO_SERVICE) << e.what();
    }
    EXPECT_EQ(read_uid_until(200ms, FAST), std::nullopt);

    rig().start(/*with_reader=*/false);
    EXPECT_THAT(list_readers(), IsEmpty());
    rig().restart(/*with_reader=*/true);
    EXPECT_THAT(list_readers(), ElementsAre(RIG_READER, RIG_SECOND_READER));
    rig().insert_card({.uid = "04A22B1C"});
    EXPECT_EQ(read_uid_until(5s, FAST), "04-A2-2B-1C");
}

TEST_F(RealReader, CardSurvivesAPcscdRestart) {
    rig().insert_card({.uid = "04A22B1C"});
    rig().restart();
    EXPECT_EQ(read_uid_until(5s, FAST), "04-A2-2B-1C");
}

TEST_F(RealReader, WatchSleepsThroughCardsAndEndsOnStop) {
    if (waits_answer_at_once()) GTEST_SKIP() << WAITS_ANSWER_AT_ONCE;
    ReaderWatch watch;
    // Opens its context and learns the states; nothing changes meanwhile.
    EXPECT_EQ(watch.wait(RIG_READER, 300ms), Outcome::timed_out);
    auto wait = std::async(std::launch::async, [&] { return watch.wait(RIG_READER, LONG_WAIT); });
    rig().insert_card({.uid = "04A22B1C"});
    rig().remove_card();
    watch.stop();
    EXPECT_EQ(ended(wait), Outcome::stopped);
}

TEST_F(RealReader, WatchTellsOfPcscdRestartsAndWatchesTheNewOne) {
    if (waits_answer_at_once()) GTEST_SKIP() << WAITS_ANSWER_AT_ONCE;
    ReaderWatch watch;
    EXPECT_EQ(watch.wait(RIG_READER, 300ms), Outcome::timed_out);  // a context on this pcscd
    auto reader_removed =
        std::async(std::launch::async, [&] { return watch.wait(RIG_READER, LONG_WAIT); });
    rig().restart(/*with_reader=*/false);
    EXPECT_EQ(ended(reader_removed), Outcome::service_lost);
    EXPECT_THAT(list_readers(), IsEmpty());

    EXPECT_EQ(watch.wait("", 300ms), Outcome::timed_out);  // on the new pcscd
    auto reader_attached =
        std::async(std::launch::async, [&] { return watch.wait("", LONG_WAIT); });
    rig().restart(/*with_reader=*/true);
    EXPECT_EQ(ended(reader_attached), Outcome::service_lost);
    EXPECT_EQ(watch.wait(RIG_READER, 300ms), Outcome::timed_out);
}

}  // namespace
}  // namespace velnor
