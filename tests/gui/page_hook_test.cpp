// The page hook's texts and the origin rule that guards it.
#include "page_hook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSet>

namespace velnor {
namespace {

using ::testing::HasSubstr;

// Checks the scripts put into the panel page as text, and the URL comparison and origin spelling
// they depend on. No page is loaded: the functions are called directly and their strings compared
// whole or searched for the parts that matter. The same server origin runs through the comparison
// and script tests, because a script compares it with window.location.origin, where one differing
// character would count as another origin.
TEST(ResultScript, IsExactlyTheContractTextForEachOutcome) {
    EXPECT_EQ(nfc_result_script(std::string("04-A2-2B-1C")),
              "window.dispatchEvent(new CustomEvent('velnor-native-nfc', {detail: {uid: "
              "'04-A2-2B-1C'}}));");
    const std::string failed =
        "window.dispatchEvent(new CustomEvent('velnor-native-nfc', {detail: {error: "
        "'failed'}}));";
    EXPECT_EQ(nfc_result_script(std::nullopt), failed);
    EXPECT_EQ(nfc_result_script(std::string()), failed) << "an empty UID is a failed read";
}

TEST(Origin, SchemeHostAndPortMustAllMatch) {
    const QUrl server("https://localhost:18443");
    struct Case {
        const char* url;
        bool same;
    };
    const Case cases[] = {
        {"https://localhost:18443/management", true},
        {"https://LOCALHOST:18443/x?y#z", true},
        {"https://localhost:18444/management", false},
        {"http://localhost:18443/management", false},
        {"https://127.0.0.1:18443/management", false},
        {"https://localhost/management", false},
        {"https://localhost.evil.example:18443/", false},
        {"data:text/html,hello", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(same_origin(QUrl(QString::fromLatin1(c.url)), server), c.same);
    }
    EXPECT_TRUE(same_origin(QUrl("https://example.org:443/a"), QUrl("https://example.org")))
        << "the scheme's default port";
}

TEST(Origin, IsWrittenAsBrowsersWriteLocationOrigin) {
    EXPECT_EQ(origin_text(QUrl("https://localhost:18443")), "https://localhost:18443");
    // The host is lowercased and 443 is left out as the default for https, while 8443 below is
    // kept.
    EXPECT_EQ(origin_text(QUrl("https://Velnor.Example.org:443")), "https://velnor.example.org");
    EXPECT_EQ(origin_text(QUrl("https://[::1]:8443")), "https://[::1]:8443");
    // The literal is split because c is a hex digit and would otherwise be read as part of the
    // \xBC escape.
    EXPECT_EQ(origin_text(QUrl(QString::fromUtf8("https://b\xC3\xBC"
                                                 "cher.example"))),
              "https://xn--bcher-kva.example");
}

TEST(HookScripts, CarryTheServersOriginAndTheRelayName) {
    const QUrl server("https://localhost:18443");
    const QString relay = new_relay_event_name();
    for (const QString& script : {page_hook_script(server, relay), relay_script(server, relay)}) {
        EXPECT_THAT(script.toStdString(), HasSubstr("window.location.origin !== "
                                                    "'https://localhost:18443'"));
        EXPECT_THAT(script.toStdString(), HasSubstr("'" + relay.toStdString() + "'"));
    }
    EXPECT_THAT(relay_script(server, relay).toStdString(), HasSubstr("api.scan_nfc()"));
}

TEST(HookScripts, RelayNamesAreFreshEachTime) {
    // A set drops duplicates, so 50 entries after 50 inserts means no name came twice.
    QSet<QString> names;
    for (int i = 0; i < 50; ++i) names.insert(new_relay_event_name());
    EXPECT_EQ(names.size(), 50);
    EXPECT_EQ(new_relay_event_name().size(), QString("velnor-relay-").size() + 32);
}

}  // namespace
}  // namespace velnor
