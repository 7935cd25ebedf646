// The reader watch against the link-time PC/SC fake: what ends a blocked
// wait and what does not, a lost service, a PC/SC without notification, and
// stop() from another thread, also when PC/SC drops the first cancels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fake_pcsc/fake_pcsc.hpp"
#include "reader/reader_watch.hpp"

namespace velnor {
namespace {

namespace fake = fake_pcsc;
using namespace std::chrono_literals;
using Outcome = ReaderWatch::Outcome;

const std::string A = "ACS ACR122U PICC Interface 00 00";
const std::string B = "Other Reader 01 00";
// Far longer than any test: a wait that ends did not end by its time-out.
constexpr auto LONG_WAIT = 60s;
// How long a test gives a blocked wait to end once it should.
constexpr auto PROMPTLY = 10s;

class FakeWatch : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override {
        watch_.reset();  // releases its context
        EXPECT_EQ(fake::outstanding(), fake::Outstanding{}) << "a PC/SC handle was left open";
        fake::reset();
    }

    // A wait on another thread, returned once it blocks in PC/SC.
    std::future<Outcome> blocked_wait(const std::string& first_reader) {
        auto outcome = std::async(std::launch::async, [this, first_reader] {
            return watch_->wait(first_reader, LONG_WAIT);
        });
        EXPECT_TRUE(fake::wait_for_blocked_waits(1, PROMPTLY)) << "the wait never blocked";
        return outcome;
    }

    Outcome outcome_of(std::future<Outcome>& wait) {
        if (wait.wait_for(PROMPTLY) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            watch_->stop();
        }
        return wait.get();
    }

    std::optional<ReaderWatch> watch_{std::in_place};
};

TEST_F(FakeWatch, ReaderListChangesDuringABlockedWaitEndIt) {
    struct Case {
        const char* label;
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases{
        {"attached", {}, {A}},
        {"removed", {A}, {}},
        {"swapped for another name", {A}, {B}},
        {"second one added", {A}, {A, B}},
        {"first one removed, second stays", {A, B}, {B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake::set_readers(c.before);
        // What the listing before the wait found first.
        const std::string first = c.before.empty() ? std::string() : c.before.front();
        auto wait = blocked_wait(first);
        fake::set_readers(c.after);
        EXPECT_EQ(outcome_of(wait), Outcome::changed);
    }
    // One context for all of them.
    EXPECT_EQ(fake::count(fake::Call::establish), 1);
}

TEST_F(FakeWatch, CardsComingAndGoingDoNotEndTheWait) {
    fake::set_readers({A});
    auto wait = blocked_wait(A);
    const int waits = fake::count(fake::Call::wait);
    fake::set_card(A, {0x90, 0x00});
    ASSERT_TRUE(fake::wait_for_count(fake::Call::wait, waits + 1, PROMPTLY));
    ASSERT_TRUE(fake::wait_for_blocked_waits(1, PROMPTLY)) << "not waiting again after the card";
    fake::remove_card(A);
    ASSERT_TRUE(fake::wait_for_count(fake::Call::wait, waits + 2, PROMPTLY));
    ASSERT_TRUE(fake::wait_for_blocked_waits(1, PROMPTLY)) << "not waiting again after the card";
    watch_->stop();
    EXPECT_EQ(outcome_of(wait), Outcome::stopped);
}

TEST_F(FakeWatch, FirstReaderGoneBeforeTheWaitBeganIsAChange) {
    fake::set_readers({B});
    EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::changed);
}

TEST_F(FakeWatch, StopEndsABlockedWaitAndEveryLaterOne) {
    fake::set_readers({A});
    auto wait = blocked_wait(A);
    watch_->stop();
    EXPECT_EQ(outcome_of(wait), Outcome::stopped);
    EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::stopped);
    EXPECT_EQ(fake::outstanding().contexts, 0) << "a stopped watch keeps its context";
}

TEST_F(FakeWatch, StopIsSentAgainWhenPcscDropsTheCancel) {
    fake::set_readers({A});
    auto wait = blocked_wait(A);
    fake::fail_next(fake::Call::cancel, SCARD_S_SUCCESS, 2);
    watch_->stop();
    EXPECT_EQ(outcome_of(wait), Outcome::stopped);
    EXPECT_EQ(fake::count(fake::Call::cancel), 3);
}

TEST_F(FakeWatch, AnotherCallOfThisProcessCancelsTheWaitForItsTurnAndTheWaitGoesOn) {
    fake::set_readers({A});
    auto wait = blocked_wait(A);
    // A listing meanwhile does not overlap the wait (pcsc-lite 1.9 would
    // refresh one table from both at once): the wait makes way, then blocks
    // again, and still ends on the change it was waiting for.
    EXPECT_EQ(list_readers(), std::vector<std::string>{A});
    EXPECT_GE(fake::count(fake::Call::cancel), 1);
    for (const auto& call : fake::calls()) {
        if (call.call != fake::Call::wait && call.call != fake::Call::cancel) {
            EXPECT_FALSE(call.during_blocked_wait) << "a call overlapped the wait";
        }
    }
    ASSERT_TRUE(fake::wait_for_blocked_waits(1, PROMPTLY)) << "the wait did not go on";
    fake::set_readers({});
    EXPECT_EQ(outcome_of(wait), Outcome::changed);
}

TEST_F(FakeWatch, StopBeforeAnyWaitIsKept) {
    watch_->stop();
    EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::stopped);
    EXPECT_EQ(fake::count(fake::Call::establish), 0);
}

TEST_F(FakeWatch, LostServiceDropsTheContextAndALaterWaitOpensAnother) {
    for (LONG lost : {SCARD_E_NO_SERVICE, SCARD_E_SERVICE_STOPPED, SCARD_F_COMM_ERROR}) {
        SCOPED_TRACE(pcsc_stringify_error(lost));
        fake::reset();
        watch_.emplace();
        fake::set_readers({A});
        auto wait = blocked_wait(A);
        fake::fail_next(fake::Call::wait, lost);
        EXPECT_EQ(outcome_of(wait), Outcome::service_lost);
        EXPECT_EQ(fake::outstanding().contexts, 0);

        // While the service is away, or starting and refusing, no context
        // can be had.
        fake::fail_next(fake::Call::establish, SCARD_W_SECURITY_VIOLATION);
        EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::service_lost);
        fake::fail_always(fake::Call::establish, SCARD_E_NO_SERVICE);
        EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::service_lost);
        fake::fail_next(fake::Call::establish, SCARD_S_SUCCESS, 0);

        // Back: a new context, and the wait blocks again.
        auto again = blocked_wait(A);
        fake::set_readers({});
        EXPECT_EQ(outcome_of(again), Outcome::changed);
        const auto established = fake::calls(fake::Call::establish);
        ASSERT_EQ(established.size(), 4u);  // the first, two refused, the new one
        EXPECT_EQ(established[3].result, SCARD_S_SUCCESS);
    }
}

TEST_F(FakeWatch, PcscWithoutNotificationIsAFailure) {
    for (const std::string& first : {std::string(), A}) {
        SCOPED_TRACE("first reader '" + first + "'");
        fake::reset();
        watch_.emplace();
        fake::set_readers({A});
        fake::fail_always(fake::Call::wait, SCARD_E_UNKNOWN_READER);
        try {
            watch_->wait(first, LONG_WAIT);
            ADD_FAILURE() << "no failure";
        } catch (const PcscError& error) {
            EXPECT_EQ(error.code(), SCARD_E_UNKNOWN_READER);
            EXPECT_THAT(error.what(), ::testing::HasSubstr("wait for reader changes"));
        }
        EXPECT_EQ(fake::outstanding().contexts, 0);
    }
}

TEST_F(FakeWatch, PcscThatForgetsTheStatesGivenIsAFailureNotABusyLoop) {
    fake::set_readers({A});
    fake::set_card(A, {0x04, 0xA2, 0x2B, 0x1C, 0x90, 0x00});
    fake::forget_given_states();
    try {
        watch_->wait(A, LONG_WAIT);
        ADD_FAILURE() << "no failure";
    } catch (const PcscError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("wait for reader changes"));
    }
    // The first answer is news (the state was not known yet), the second repeats it.
    EXPECT_EQ(fake::count(fake::Call::wait), 2);
    EXPECT_EQ(fake::outstanding().contexts, 0);
}

TEST_F(FakeWatch, NothingChangedTimesOutAndAChangeBetweenWaitsIsSeenByTheNext) {
    fake::set_readers({A});
    EXPECT_EQ(watch_->wait(A, 50ms), Outcome::timed_out);
    EXPECT_EQ(watch_->wait(A, 50ms), Outcome::timed_out);
    fake::set_readers({});
    EXPECT_EQ(watch_->wait(A, LONG_WAIT), Outcome::changed);
    EXPECT_EQ(watch_->wait("", 50ms), Outcome::timed_out);
}

}  // namespace
}  // namespace velnor
