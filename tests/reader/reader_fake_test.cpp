// Reader access against the link-time PC/SC fake: the failure paths and the
// pacing of read_uid_until, which a real pcscd cannot be made to show on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_pcsc/fake_pcsc.hpp"
#include "reader/reader.hpp"

namespace velnor {
namespace {

namespace fake = fake_pcsc;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// Runs list_readers, CardConnection, read_uid_attempt and read_uid_until against a fake PC/SC with
// state shared by all its callers. A test sets readers and cards, arms failures for one kind of
// call, runs the code and then looks at the recorded calls. The fixture resets the fake before and
// after each test and checks in between that no handle is left. Pacing is judged by the gaps
// between recorded calls, where the two pauses of FAST show which one the code took.
const std::string READER = "ACS ACR122U PICC Interface 00 00";
const Bytes UID_4{0x04, 0xA2, 0x2B, 0x1C};

// A pacing whose two pauses are far enough apart to tell which one was used.
constexpr ReadPacing FAST{.no_reader_pause = 60ms, .retry_pause = 10ms};

class FakeReader : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    // The check comes before the reset, which would wipe out the evidence. A test that leaves a
    // context behind on purpose has to reset the fake itself before it ends.
    void TearDown() override {
        EXPECT_EQ(fake::outstanding(), fake::Outstanding{}) << "a PC/SC handle was left open";
        fake::reset();
    }

    // Builds a card's whole answer, the data followed by the two status bytes: UID_4 with 0x90 and
    // 0x00 becomes 04 A2 2B 1C 90 00.
    static Bytes with_sw(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
        data.push_back(sw1);
        data.push_back(sw2);
        return data;
    }

    // Polls for about five seconds at most (1000 times 5 ms), then lets one last look decide. More
    // calls than asked for also count as success, since the reading thread goes on meanwhile.
    static bool wait_for_calls(fake::Call call, int calls) {
        for (int i = 0; i < 1000 && fake::count(call) < calls; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return fake::count(call) >= calls;
    }

    // Gaps between consecutive calls of one kind.
    static std::vector<std::chrono::nanoseconds> gaps(fake::Call call) {
        const auto records = fake::calls(call);
        std::vector<std::chrono::nanoseconds> out;
        // Starting at 1 pairs each call with the one before it: four calls give three gaps, and
        // one call or none gives an empty list.
        for (std::size_t i = 1; i < records.size(); ++i) {
            out.push_back(records[i].at - records[i - 1].at);
        }
        return out;
    }
};

struct UidCase {
    Bytes bytes;
    std::string text;
};

TEST(UidText, BytesInOrderAsUppercaseHexPairs) {
    const std::vector<UidCase> cases{
        {{0x04, 0xA2, 0x2B, 0x1C}, "04-A2-2B-1C"},
        {{0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, "04-12-34-56-78-9A-BC"},
        {{0x88, 0x04, 0xAB, 0xCD, 0xEF, 0x10, 0x0F, 0xF0, 0x00, 0xFF},
         "88-04-AB-CD-EF-10-0F-F0-00-FF"},
        {{0x0A}, "0A"},
        {{}, ""},
    };
    for (const UidCase& c : cases) {
        EXPECT_EQ(uid_text(c.bytes), c.text);
        // Two digits per byte and a hyphen between bytes: 4 bytes give 3 * 4 - 1 = 11 characters.
        // The empty UID is left out because 0 - 1 wraps around in the unsigned size.
        if (!c.bytes.empty()) {
            EXPECT_EQ(c.text.size(), 3 * c.bytes.size() - 1);
        }
    }
}

TEST_F(FakeReader, ListsReadersInPcscOrder) {
    // The names are not in alphabetical order, so a list that came back sorted would fail.
    fake::set_readers({"Reader B", READER, "Reader A"});
    EXPECT_THAT(list_readers(), ElementsAre("Reader B", READER, "Reader A"));
}

TEST_F(FakeReader, NoReadersAvailableIsAnEmptyList) {
    fake::set_readers({});
    EXPECT_THAT(list_readers(), IsEmpty());
}

TEST_F(FakeReader, AReaderPluggedInWhileListingIsNoFailure) {
    // Between a size query and the names call the list grows: a buffer
    // sized by the first call is then too small for the second.
    fake::set_readers({READER});
    // Only the old reader's place at the front is checked below. Whether Reader B is already in
    // this listing is left open.
    fake::plug_in_after_size_query("Reader B");
    std::vector<std::string> readers;
    ASSERT_NO_THROW(readers = list_readers());
    ASSERT_FALSE(readers.empty());
    EXPECT_EQ(readers.front(), READER);
}

TEST_F(FakeReader, ReadAttemptHandsOverTheResponseWhileTheCardIsOpen) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    // No real count is -1, so the check below also fails if the judge was not called at all.
    int cards_open_when_judged = -1;
    const auto response = read_uid_attempt([&](const ApduResponse& seen) {
        cards_open_when_judged = fake::outstanding().cards;
        EXPECT_EQ(seen.data, UID_4);
    });
    EXPECT_EQ(cards_open_when_judged, 1);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data, UID_4);
    EXPECT_EQ(fake::outstanding(), fake::Outstanding{});
    // A judge that fails still leaves nothing open.
    EXPECT_THROW(read_uid_attempt([](const ApduResponse&) { throw std::runtime_error("judge"); }),
                 std::runtime_error);
    EXPECT_EQ(fake::outstanding(), fake::Outstanding{});
    // No reader: none, and nothing to judge.
    fake::set_readers({});
    // The judge itself reports a failure here, so being called is enough to fail the test,
    // whatever is returned.
    EXPECT_FALSE(read_uid_attempt([](const ApduResponse&) { ADD_FAILURE() << "judged"; }));
}

// Every result code, failing every PC/SC call the reader checks, comes out
// as its kind of failure with the call's name and PC/SC's description.
TEST_F(FakeReader, EachResultCodeIsItsKindOfFailureAtEveryCall) {
    struct Code {
        LONG result;
        PcscFailure kind;
    };
    const std::vector<Code> codes{
        {SCARD_E_NO_SERVICE, PcscFailure::service_missing},
        {SCARD_E_SERVICE_STOPPED, PcscFailure::service_missing},
        {SCARD_E_UNKNOWN_READER, PcscFailure::no_reader},
        {SCARD_E_READER_UNAVAILABLE, PcscFailure::no_reader},
        {SCARD_E_NO_SMARTCARD, PcscFailure::no_card},
        {SCARD_W_REMOVED_CARD, PcscFailure::no_card},
        {SCARD_F_COMM_ERROR, PcscFailure::communication},
        {SCARD_E_COMM_DATA_LOST, PcscFailure::communication},
        {SCARD_E_NOT_TRANSACTED, PcscFailure::communication},
        {SCARD_E_PROTO_MISMATCH, PcscFailure::communication},
        {SCARD_W_UNRESPONSIVE_CARD, PcscFailure::communication},
        {SCARD_W_UNPOWERED_CARD, PcscFailure::communication},
        {SCARD_W_RESET_CARD, PcscFailure::communication},
        {SCARD_E_SHARING_VIOLATION, PcscFailure::other},
        {SCARD_E_INVALID_HANDLE, PcscFailure::other},
        {SCARD_E_TIMEOUT, PcscFailure::other},
        {SCARD_F_INTERNAL_ERROR, PcscFailure::other},
    };
    struct Site {
        fake::Call call;
        std::string name;  // as the failure's text names it
    };
    const std::vector<Site> sites{
        {fake::Call::establish, "establish context"},
        {fake::Call::list, "list readers"},
        {fake::Call::connect, "connect"},
        {fake::Call::transmit, "transmit"},
        {fake::Call::disconnect, "disconnect"},
        {fake::Call::release, "release context"},
    };
    // Six calls times seventeen codes make 102 rounds; the trace names the pair that failed.
    for (const Site& site : sites) {
        for (const Code& code : codes) {
            SCOPED_TRACE(site.name + ": " + pcsc_stringify_error(code.result));
            // Each round starts afresh, since a failed release leaves its context open in the fake
            // and would carry over into the next round.
            fake::reset();
            fake::set_readers({READER});
            fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
            fake::fail_next(site.call, code.result);
            try {
                // The list call is reached through list_readers. The other five lie on the way of
                // one connection from opening to closing.
                if (site.call == fake::Call::list) {
                    list_readers();
                } else {
                    CardConnection card(READER);
                    card.transmit(GET_UID_APDU);
                    // Destructors are noexcept by default, so a failed disconnect or release can
                    // reach the catch below only through an explicit close().
                    card.close();
                }
                ADD_FAILURE() << "no failure";
            } catch (const PcscError& e) {
                EXPECT_EQ(e.kind(), code.kind);
                EXPECT_EQ(e.code(), code.result);
                // The exception's type and its kind have to agree, so that catching NoCardError
                // and asking kind() give the same answer: SCARD_W_REMOVED_CARD must arrive as
                // NoCardError, SCARD_E_TIMEOUT must not.
                EXPECT_EQ(dynamic_cast<const NoCardError*>(&e) != nullptr,
                          code.kind == PcscFailure::no_card);
                EXPECT_THAT(e.what(), StartsWith(site.name + ": "));
                EXPECT_THAT(e.what(), HasSubstr(pcsc_stringify_error(code.result)));
            }
        }
    }
    // A release that failed leaves its context with the fake.
    fake::reset();
}

TEST_F(FakeReader, ServiceTroubleIsNotTheNoCardFailure) {
    fake::set_readers({READER});
    fake::fail_next(fake::Call::establish, SCARD_E_NO_SERVICE);
    EXPECT_THROW(list_readers(), PcscError);
    // The same call without any reset in between now succeeds, so the first failure left nothing
    // behind that blocks a later listing.
    EXPECT_THAT(list_readers(), ElementsAre(READER)) << "the failure was one-shot";
}

TEST_F(FakeReader, ConnectingToAnEmptyFieldIsTheNoCardFailure) {
    fake::set_readers({READER});
    // The empty field answers SCARD_E_NO_SMARTCARD; a card pulled while
    // connecting answers SCARD_W_REMOVED_CARD.
    EXPECT_THROW(CardConnection{READER}, NoCardError);
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    fake::fail_next(fake::Call::connect, SCARD_W_REMOVED_CARD);
    // EXPECT_THROW would check the type alone; the catch is needed to look at the code. An
    // exception of another type leaves the test body and fails it too.
    try {
        CardConnection card(READER);
        ADD_FAILURE() << "connect did not throw";
    } catch (const NoCardError& e) {
        EXPECT_EQ(e.code(), SCARD_W_REMOVED_CARD);
    }
    // Both connects failed inside the constructor, where the object's own destructor does not run
    // as a rule. Equal counts show that the contexts established before the failures were still
    // released.
    EXPECT_EQ(fake::count(fake::Call::establish), fake::count(fake::Call::release));
}

TEST_F(FakeReader, ReadsDataAndStatusWordThenClosesEverything) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    {
        CardConnection card(READER);
        const ApduResponse response = card.transmit(GET_UID_APDU);
        EXPECT_EQ(response.data, UID_4);
        EXPECT_TRUE(response.success());
        card.close();
    }
    const auto transmits = fake::calls(fake::Call::transmit);
    ASSERT_EQ(transmits.size(), 1u);
    // The fake recorded the bytes it was sent, so this shows that the command went out unchanged.
    EXPECT_THAT(transmits[0].command, ElementsAreArray(GET_UID_APDU));
    // Closed once: the destructor after close() gives nothing back twice.
    EXPECT_EQ(fake::count(fake::Call::disconnect), 1);
    EXPECT_EQ(fake::count(fake::Call::release), 1);
    for (const auto& call : fake::calls()) EXPECT_EQ(call.result, SCARD_S_SUCCESS);
}

TEST_F(FakeReader, AnswerShorterThanAStatusWordIsAFailure) {
    fake::set_readers({READER});
    // A status word takes two bytes. An empty answer has none of it and {0x90} only the first
    // half, so there is nothing to split into data and status.
    for (const Bytes& answer : {Bytes{}, Bytes{0x90}}) {
        fake::set_card(READER, answer);
        CardConnection card(READER);
        try {
            card.transmit(GET_UID_APDU);
            ADD_FAILURE() << answer.size() << " bytes taken for an answer";
        } catch (const PcscError& e) {
            EXPECT_EQ(e.kind(), PcscFailure::communication) << answer.size() << " bytes";
        }
    }
}

TEST_F(FakeReader, ACardTakenAwayDuringTheExchangeIsTheNoCardFailure) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    // The connection is opened while the card is still there, so that the failure comes from
    // transmit and not from connect.
    CardConnection card(READER);
    fake::remove_card(READER);
    EXPECT_THROW(card.transmit(GET_UID_APDU), NoCardError);
}

TEST_F(FakeReader, DestructorReleasesAfterAFailedTransmit) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    fake::fail_next(fake::Call::transmit, SCARD_E_COMM_DATA_LOST);
    {
        CardConnection card(READER);
        try {
            card.transmit(GET_UID_APDU);
            ADD_FAILURE() << "transmit did not throw";
        } catch (const PcscError& e) {
            EXPECT_EQ(e.code(), SCARD_E_COMM_DATA_LOST);
        }
        // A failed transmit does not close the card by itself; the handle stays open until the
        // connection goes out of scope.
        EXPECT_EQ(fake::outstanding().cards, 1);
    }
    // TearDown checks that the destructor left nothing open.
}

TEST_F(FakeReader, AFailingCloseThrows) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    {
        // The failure is armed before the connection exists but waits for the first disconnect, so
        // connect and transmit still succeed and close() is what throws.
        fake::fail_next(fake::Call::disconnect, SCARD_E_INVALID_HANDLE);
        CardConnection card(READER);
        card.transmit(GET_UID_APDU);
        EXPECT_THROW(card.close(), PcscError);
    }
    // A failed disconnect must not cut the cleanup short: the context has to be released as well,
    // or it would still be counted here.
    EXPECT_EQ(fake::outstanding(), fake::Outstanding{}) << "after a failed disconnect";
    {
        fake::fail_next(fake::Call::release, SCARD_E_INVALID_HANDLE);
        CardConnection card(READER);
        card.transmit(GET_UID_APDU);
        EXPECT_THROW(card.close(), PcscError);
    }
    // A release that failed leaves its context with the fake; forget it
    // before TearDown looks for open handles.
    fake::reset();
}

TEST_F(FakeReader, NoReadersListsAtTheNoReaderPace) {
    fake::set_readers({});
    EXPECT_EQ(read_uid_until(400ms, FAST), std::nullopt);
    const int listings = fake::count(fake::Call::list);
    EXPECT_GE(listings, 2);
    // Listings 60 ms apart fit into 400 ms at 0, 60 and so on up to 360, which makes seven. The
    // bound is 400 / 60 + 2 = 8 in whole numbers and leaves one to spare.
    EXPECT_LE(listings, 400 / 60 + 2);
    // A pause of 10 ms, the one for retries, would show up here as too short a gap.
    for (auto gap : gaps(fake::Call::list)) EXPECT_GE(gap, FAST.no_reader_pause);
    EXPECT_EQ(fake::count(fake::Call::connect), 0);
}

// A stop request ends a read in its pause, long before its deadline, so
// that the panel's read threads can be joined at once.
TEST_F(FakeReader, StopRequestEndsTheReadInItsPause) {
    fake::set_readers({});
    // Both pauses are far longer than the test waits, so a read that returns in time cannot have
    // come to the end of its pause.
    const ReadPacing slow{.no_reader_pause = 120s, .retry_pause = 120s};
    std::stop_source stop;
    // A future from std::async waits for its task when destroyed. It is declared after slow and
    // stop and so goes first, which keeps the captured references valid even if an ASSERT leaves
    // the test early.
    auto read = std::async(std::launch::async,
                           [&] { return read_uid_until(240s, slow, stop.get_token()); });
    // The first attempt has listed the readers; the read now pauses.
    for (int i = 0; i < 1000 && fake::count(fake::Call::list) < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake::count(fake::Call::list), 1);
    stop.request_stop();
    // 60 s is less than the 120 s pause and the 240 s deadline, so only the stop request can have
    // made the result ready.
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the stop was not seen";
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_EQ(fake::count(fake::Call::list), 1);
    std::stop_source stopped;
    stopped.request_stop();
    // With the stop asked for beforehand, the read has to look at the token before its first
    // attempt; the count of listings stays at one.
    EXPECT_EQ(read_uid_until(240s, slow, stopped.get_token()), std::nullopt);
    EXPECT_EQ(fake::count(fake::Call::list), 1) << "a stopped read starts no attempt";
}

TEST_F(FakeReader, FailingListingRetriesAtTheRetryPace) {
    fake::set_readers({READER});
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    // The failure stays armed for every listing, so the whole read consists of failed attempts.
    fake::fail_always(fake::Call::list, SCARD_E_NO_SERVICE);
    EXPECT_EQ(read_uid_until(400ms, FAST), std::nullopt);
    auto between = gaps(fake::Call::list);
    // Three gaps mean at least four listings in 400 ms, enough for a median that says something.
    ASSERT_GE(between.size(), 3u);
    for (auto gap : between) EXPECT_GE(gap, FAST.retry_pause);
    // A loaded machine can stretch single gaps but not shorten them. The lower bound is therefore
    // checked on every gap, the upper one only on the median, which a few late wakeups do not
    // move.
    std::nth_element(between.begin(), between.begin() + between.size() / 2, between.end());
    EXPECT_LT(between[between.size() / 2], FAST.no_reader_pause) << "median gap";
    EXPECT_EQ(fake::count(fake::Call::connect), 0);
}

TEST_F(FakeReader, OtherStatusWordIsRetriedUntilTheDeadline) {
    fake::set_readers({READER});
    // A status word other than 90 00, and no data before it: the exchange itself works, but the
    // card does not report success.
    fake::set_card(READER, {0x63, 0x00});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(read_uid_until(300ms, FAST), std::nullopt);
    // Giving up early would also return nothing, so the elapsed time shows that the read kept
    // trying up to its deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_GE(fake::count(fake::Call::transmit), 3);
    // Every attempt closes its connection before the next.
    EXPECT_EQ(fake::count(fake::Call::disconnect), fake::count(fake::Call::connect));
    for (auto gap : gaps(fake::Call::connect)) EXPECT_GE(gap, FAST.retry_pause);
}

TEST_F(FakeReader, SuccessWithoutDataIsAnEmptyUid) {
    fake::set_readers({READER});
    // The answer is the status word alone. An empty UID is still a result, distinct from the
    // nullopt of a read that ran out of time, and the single transmit shows that it is not
    // retried.
    fake::set_card(READER, {0x90, 0x00});
    EXPECT_EQ(read_uid_until(2s, FAST), std::optional<std::string>(""));
    EXPECT_EQ(fake::count(fake::Call::transmit), 1);
}

TEST_F(FakeReader, AFailedAttemptIsRetried) {
    struct Case {
        fake::Call failing;
        LONG result;
        int transmits;  // until the UID comes back
    };
    // The count includes failed transmits. A failure before the exchange leaves only the good one,
    // 1 in all, while a failure in the exchange or after it costs a second round, 2 in all.
    const std::vector<Case> cases{
        {fake::Call::establish, SCARD_E_NO_SERVICE, 1},
        {fake::Call::list, SCARD_E_NO_SERVICE, 1},
        {fake::Call::connect, SCARD_W_REMOVED_CARD, 1},
        {fake::Call::transmit, SCARD_E_COMM_DATA_LOST, 2},
        // 90 00 came back, but the attempt failed when closing.
        {fake::Call::disconnect, SCARD_E_INVALID_HANDLE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pcsc_stringify_error(c.result));
        fake::reset();
        fake::set_readers({READER});
        fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
        fake::fail_next(c.failing, c.result);
        EXPECT_EQ(read_uid_until(2s, FAST), "04-A2-2B-1C");
        EXPECT_EQ(fake::count(fake::Call::transmit), c.transmits);
        EXPECT_EQ(fake::outstanding(), fake::Outstanding{});
    }
}

TEST_F(FakeReader, CardLaidOnMidwayIsRead) {
    fake::set_readers({READER});
    auto read = std::async(std::launch::async, [] { return read_uid_until(5s, FAST); });
    // The third connect can come only after two attempts have failed, so the card is surely laid
    // on in the middle of the read.
    ASSERT_TRUE(wait_for_calls(fake::Call::connect, 3)) << "no attempts against the empty field";
    fake::set_card(READER, with_sw({0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x90, 0x00));
    EXPECT_EQ(read.get(), "04-12-34-56-78-9A-BC");
    const auto connects = fake::calls(fake::Call::connect);
    EXPECT_EQ(connects.front().result, SCARD_E_NO_SMARTCARD);
    // The last connect is the successful one: once the UID is read, no further attempt follows.
    EXPECT_EQ(connects.back().result, SCARD_S_SUCCESS);
}

TEST_F(FakeReader, OnlyTheFirstReaderIsRead) {
    const std::string second = "Second Reader 01 00";
    fake::set_readers({READER, second});
    fake::set_card(second, with_sw({0x11, 0x22, 0x33, 0x44}, 0x90, 0x00));
    // The only card lies on the second reader, so the read has to run out of time instead of
    // moving on to it.
    EXPECT_EQ(read_uid_until(200ms, FAST), std::nullopt) << "the second reader's card was read";
    fake::set_card(READER, with_sw(UID_4, 0x90, 0x00));
    EXPECT_EQ(read_uid_until(2s, FAST), "04-A2-2B-1C");
    // The fake was not reset in between, so this covers the connects of both reads, the failed and
    // the successful.
    for (const auto& connect : fake::calls(fake::Call::connect)) EXPECT_EQ(connect.reader, READER);
}

}  // namespace
}  // namespace velnor
