/*
 * Checks the banner's bytes, the command-line test for the tray and what exit handlers still find
 * of OpenSSL. The first two compare return values in place. The last needs a process that really
 * ends, so it runs as a death test and gives its finding as an exit code.
 */
#include "app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "process_setup.hpp"
#include "service/http_client.hpp"

namespace velnor {
namespace {

TEST(Banner, ExactBytes) {
    // Each box-drawing character takes three bytes in UTF-8, so a border of 35 bars and two
    // corners has 37 × 3 = 111 bytes.
    const std::string top = "\xE2\x95\x94" + [] {
        std::string line;
        for (int i = 0; i < 35; ++i) line += "\xE2\x95\x90";
        return line;
    }() + "\xE2\x95\x97";
    std::string bottom = top;
    // Positions count bytes: only the first and last three, the corners, change.
    bottom.replace(0, 3, "\xE2\x95\x9A");
    bottom.replace(bottom.size() - 3, 3, "\xE2\x95\x9D");
    const std::string side = "\xE2\x95\x91";
    EXPECT_THAT(banner_lines(), ::testing::ElementsAre(
                                    top, side + "        Velnor for Windows         " + side,
                                    side + "    NFC Bridge + Management Panel  " + side, bottom));
}

TEST(CommandLine, TrayOnlyForTheExactWord) {
    struct Case {
        std::vector<std::string_view> words;
        bool tray;
    };
    for (const auto& c : std::vector<Case>{{{}, false},
                                           {{"--tray"}, true},
                                           {{"x", "--tray"}, true},
                                           {{"--tray", "--tray"}, true},
                                           {{"--TRAY"}, false},
                                           {{"-tray"}, false},
                                           {{"--tray=1"}, false},
                                           {{"tray"}, false}}) {
        EXPECT_EQ(wants_tray(c.words), c.tray) << ::testing::PrintToString(c.words);
    }
}

// The end leaves OpenSSL's own clean-up out, however the HTTPS transport
// sets OpenSSL up: a handler registered before both runs after every later
// one, and OpenSSL cannot be set up again once it has been cleaned up.
TEST(ProcessEnd, OpenSslIsStillSetUpAfterTheExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                // Initialisation fails once OpenSSL has been cleaned up, and exit code 3 then
                // fails the expectation. _exit is used because calling std::exit from an exit
                // handler is undefined.
                if (OPENSSL_init_crypto(0, nullptr) != 1) _exit(3);
            });
            prepare_process_end();
            init_http();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velnor
