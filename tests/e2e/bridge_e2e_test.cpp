// The program as built, against the development service over real HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const BANNER =
    "╔═══════════════════════════════════╗\n"
    "║        Velnor for Windows         ║\n"
    "║    NFC Bridge + Management Panel  ║\n"
    "╚═══════════════════════════════════╝\n";

class Program : public testing::E2EFixture {};

TEST_F(Program, FirstStartRegistersKeepsTheTokenAndEndsOnSignalsWithALastReport) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove_all(home_.path() / ".velnor");
        service_->reset();
        auto bridge = start_bridge();
        ASSERT_TRUE(bridge->wait_for_line("Native window failed", 20s)) << bridge->output();
        ASSERT_TRUE(wait_for_requests("/api/nfc/reader_status", 1, 5s));

        const auto lines = bridge->lines();
        EXPECT_EQ(bridge->output().rfind(BANNER, 0), 0u) << "the banner comes first";
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[4], "[Bridge] Registered: windows-E2E-DESK");
        EXPECT_EQ(lines[5], "[Bridge] Started");
        const auto tokens = service_->tokens();
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(testing::read_file(token_file()), tokens.back());
        EXPECT_THAT(bridge->output(), ::testing::Not(HasSubstr(tokens.back())));

        bridge->send_signal(signal);
        EXPECT_EQ(bridge->wait_exit(10s), 0);
        const auto sent = reports();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.front().at("reader"), false);
        EXPECT_EQ(sent.back().at("reader"), false);
        EXPECT_EQ(sent.back().at("reader_name"), "");
        EXPECT_EQ(sent.back().at("device_name"), "E2E-DESK");
        for (const auto& request : service_->requests()) {
            if (request.path != "/api/bridge/register")
                EXPECT_EQ(request.header("X-Velnor-Token"), tokens.back());
        }
    }
}

TEST_F(Program, StoredTokenIsUsedWithoutRegistering) {
    service_->add_bridge("kept-token", "desk");
    std::filesystem::create_directories(token_file().parent_path());
    testing::write_file(token_file(), "kept-token\n");
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge->wait_for_line("[Bridge] Started", 20s)) << bridge->output();
    EXPECT_EQ(count_requests("/api/bridge/register"), 0u);
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
    EXPECT_EQ(testing::read_file(token_file()), "kept-token\n");
}

TEST_F(Program, WithoutTokenTheProgramStillShowsThePanelAndEndsWithALastReport) {
    service_->script("/api/bridge/register",
                     {{.status = 503, .body = "<html>down</html>", .content_type = "text/html"}});
    auto bridge = start_bridge();
    // The browser fallback's wait ends at once for an idle bridge.
    EXPECT_EQ(bridge->wait_exit(20s), 0) << bridge->output();
    const auto lines = bridge->lines();
    ASSERT_GE(lines.size(), 7u) << bridge->output();
    EXPECT_THAT(lines[4], StartsWith("[Bridge] Registration failed: "));
    EXPECT_EQ(lines[5], "[Bridge] No token \xE2\x80\x94 cannot start");
    EXPECT_THAT(lines[6], StartsWith("[Bridge] Native window failed ("));
    EXPECT_THAT(lines[6], ::testing::EndsWith("), opening browser..."));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("reader"), false);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(Program, ServerWithAnotherCertificateIsNeverTalkedTo) {
    service_.reset();
    testing::TempDir pki;
    const auto files = dev::make_pki(pki.path());  // a CA the program does not trust
    dev::DevService impostor({.state_dir = {},
                              .port = VELNOR_E2E_PORT,
                              .cert_file = files.server_cert,
                              .key_file = files.server_key});
    auto bridge = start_bridge();
    EXPECT_EQ(bridge->wait_exit(20s), 0);
    EXPECT_THAT(bridge->lines(), ::testing::Contains(StartsWith("[Bridge] Registration failed: ")));
    EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace velnor
