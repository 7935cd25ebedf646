// The launcher's reading of a panel process's failure report, which goes
// into the program's log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "panel_internal.hpp"

namespace velnor {
namespace {

// The report as the launcher reads it after the panel process wrote text.
std::string report_of(const std::string& written) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    ::close(fds[1]);
    const std::string report = read_panel_report(fds[0]);
    ::close(fds[0]);
    return report;
}

TEST(PanelReport, StaysOneLineWhateverThePanelProcessWrote) {
    struct Case {
        std::string written, logged;
    };
    const Case cases[] = {
        {"no display", "no display"},
        {"no display\n", "no display"},
        {"bad\n[NFC] UID: 04-A2-2B-1C", "bad\\x0A[NFC] UID: 04-A2-2B-1C"},
        {"a\rb\x1b[2Jc", "a\\x0Db\\x1B[2Jc"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(report_of(c.written), c.logged);
    }
}

TEST(PanelReport, IsCutAtFourKibibytes) {
    EXPECT_EQ(report_of(std::string(10000, 'x')), std::string(4096, 'x'));
}

TEST(PanelReport, DoesNotWaitForAWriterThatKeepsThePipeOpen) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "gone", 4), 4);
    EXPECT_EQ(read_panel_report(fds[0]), "gone");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace velnor
