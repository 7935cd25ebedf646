// The program's log file, end to end: with a real pcscd and the development
// service, the file holds what standard output showed, stamped, between a
// first line that names the run and a last one that says how it ended; and
// a file that cannot be written never stops the bridge from serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "rig_e2e_fixture.hpp"
#include "stamped_log.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::RIG_TOKEN;

constexpr const char* UID = "04A22B1C";
constexpr const char* UID_TEXT = "04-A2-2B-1C";
const std::string REFUSAL = "[Bridge] The log file is not written";

class LogFileE2E : public testing::RigE2EFixture {
  protected:
    void SetUp() override {
        RigE2EFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        rig_->insert_card({.uid = UID});
    }

    std::filesystem::path log_file() const { return home_.path() / ".velnor" / "velnor.log"; }
};

// A reader attached, a scan, the service gone and back, the reader removed,
// then SIGTERM: the file has every line standard output had after the
// banner, in order, in stamps that never go back.
TEST_F(LogFileE2E, HoldsStandardOutputsLinesBetweenTheRunsFirstAndLast) {
    start_bridge_with_reader();
    ASSERT_EQ(request_scan(), UID_TEXT) << bridge_->output();
    ASSERT_TRUE(bridge_->wait_for_line("[NFC] Scan sent: 200", 20s)) << bridge_->output();

    service_.reset();
    ASSERT_TRUE(bridge_->wait_for_line("[Bridge] Service unreachable: ", 60s)) << bridge_->output();
    service_ = std::make_unique<dev::DevService>(service_options());
    service_->add_bridge(RIG_TOKEN, "desk");
    ASSERT_TRUE(bridge_->wait_for_line("[Bridge] Service reachable again", 60s))
        << bridge_->output();

    remove_reader();
    if (HasFatalFailure()) return;
    bridge_->send_signal(SIGTERM);
    ASSERT_EQ(bridge_->wait_exit(20s), 0) << bridge_->output();

    const auto stdout_lines = bridge_->lines();
    ASSERT_GT(stdout_lines.size(), 4u);
    EXPECT_EQ(stdout_lines[0].rfind("\xE2\x95\x94", 0), 0u) << "the banner comes first";
    const std::vector<std::string> after_banner(stdout_lines.begin() + 4, stdout_lines.end());

    const auto lines = testing::stamped_lines(log_file());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines.front().text,
        std::regex(R"(\[Bridge\] Velnor bridge \d+\.\d+\.\d+ started: process )" +
                   std::to_string(bridge_->pid()) +
                   ", service https://localhost:" + std::to_string(VELNOR_E2E_PORT))))
        << lines.front().text;
    EXPECT_EQ(lines.back().text,
              "[Bridge] Stopped (SIGTERM); the last report was answered with status 200");
    std::vector<std::string> between;
    for (size_t i = 1; i + 1 < lines.size(); ++i) between.push_back(lines[i].text);
    EXPECT_THAT(between, ElementsAreArray(after_banner));
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i - 1].stamp, lines[i].stamp) << lines[i].text;

    struct stat info {};
    ASSERT_EQ(::lstat(log_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The last line tells a last report that could not be sent.
TEST_F(LogFileE2E, TheLastLineSaysTheLastReportFailed) {
    start_bridge_with_reader();
    service_.reset();
    bridge_->send_signal(SIGINT);
    ASSERT_EQ(bridge_->wait_exit(30s), 0) << bridge_->output();
    const auto texts = testing::stamped_texts(log_file());
    ASSERT_FALSE(texts.empty());
    EXPECT_THAT(
        texts.back(),
        ::testing::StartsWith("[Bridge] Stopped (SIGINT); the last report could not be sent: "));
}

struct Unwritable {
    const char* label;
    void (*prepare)(const std::filesystem::path& log, const std::filesystem::path& home);
    std::vector<std::string> wrapper;
    // What lies at the log's place, unchanged at the end.
    std::filesystem::path (*kept)(const std::filesystem::path& log,
                                  const std::filesystem::path& home);
};
void PrintTo(const Unwritable& c, std::ostream* out) {
    *out << c.label;
}

class UnwritableLogE2E : public LogFileE2E, public ::testing::WithParamInterface<Unwritable> {};

// One line on standard error, and scans are read and uploaded as ever.
TEST_P(UnwritableLogE2E, IsSaidOnceAndScansAreStillUploaded) {
    const Unwritable& c = GetParam();
    c.prepare(log_file(), home_.path());
    const std::filesystem::path kept = c.kept(log_file(), home_.path());
    const std::string kept_content = testing::read_file(kept);
    capture_stderr_ = true;
    wrapper_ = c.wrapper;

    start_bridge_with_reader();
    EXPECT_EQ(request_scan(), UID_TEXT) << bridge_->output();
    ASSERT_TRUE(bridge_->wait_for_line("[NFC] Scan sent: 200", 20s)) << bridge_->output();
    EXPECT_EQ(request_scan(), UID_TEXT) << bridge_->output();
    ASSERT_TRUE(bridge_->wait_for_count("[NFC] Scan sent: 200", 2, 20s)) << bridge_->output();
    EXPECT_TRUE(bridge_alive());
    EXPECT_EQ(bridge_->count_lines(REFUSAL), 1u) << bridge_->output();
    EXPECT_EQ(testing::read_file(kept), kept_content);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnwritableLogE2E,
    ::testing::Values(
        // The file at the size limit the session set: every write fails.
        Unwritable{
            "full",
            [](const std::filesystem::path& log, const std::filesystem::path&) {
                testing::write_file(log, std::string(65535, 'x') + "\n");
            },
            {"/usr/bin/prlimit", "--fsize=65536"},
            [](const std::filesystem::path& log, const std::filesystem::path&) { return log; }},
        Unwritable{"symlink",
                   [](const std::filesystem::path& log, const std::filesystem::path& home) {
                       testing::write_file(home / "elsewhere", "planted\n");
                       std::filesystem::create_symlink(home / "elsewhere", log);
                   },
                   {},
                   [](const std::filesystem::path&, const std::filesystem::path& home) {
                       return home / "elsewhere";
                   }},
        Unwritable{"fifo",
                   [](const std::filesystem::path& log, const std::filesystem::path& home) {
                       testing::write_file(home / "elsewhere", "untouched\n");
                       ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                   },
                   {},
                   [](const std::filesystem::path&, const std::filesystem::path& home) {
                       return home / "elsewhere";
                   }}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace velnor
