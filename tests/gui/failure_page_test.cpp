// The panel window's own failure page, built from its resource.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel_window.hpp"

namespace velnor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FailurePage, SaysWhyAndOffersTheAddressAgainWithOutsideTextEscaped) {
    const std::string page =
        failure_page(QStringLiteral("https://localhost:18443/management?a=1&b=<2>"),
                     QStringLiteral("ERR_CERT_AUTHORITY_INVALID <script>alert(1)</script>"))
            .toStdString();
    EXPECT_THAT(page, HasSubstr("<h1>The Velnor panel could not be loaded</h1>"))
        << "the page from the resource, not a stand-in";
    EXPECT_THAT(page, HasSubstr("background: #0a0a0a"));
    // The brackets must arrive as entities, so the browser shows the error text instead of running
    // it.
    EXPECT_THAT(page,
                HasSubstr("ERR_CERT_AUTHORITY_INVALID &lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(page, Not(HasSubstr("<script>")));
    // Inside the href, & becomes &amp; too; the browser decodes it, so the link leads to the very
    // address that failed.
    EXPECT_THAT(page,
                HasSubstr("<a href=\"https://localhost:18443/management?a=1&amp;b=&lt;2&gt;\">"
                          "Try again</a>"));
    // QString::arg fills places marked %1, so one left over means a value was never put in.
    EXPECT_THAT(page, Not(HasSubstr("%1")));
}

}  // namespace
}  // namespace velnor
