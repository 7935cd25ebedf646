/*
 * Feeds raw HTTP answers to HttpAnswerReader and checks the verdict, status, body and whether the
 * connection may serve another request. A table holds the answers with their expected outcomes,
 * and one parameterized test runs each row twice, with a fresh reader per pass. Bytes go in
 * through take(), then end_of_connection() if the row closes the connection while more is needed.
 * Status, body and reuse are compared for complete answers alone.
 */
#include "http_answer_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace velnor {
namespace {

using Progress = HttpAnswerReader::Progress;

// Rows are filled by position, so field order matters. Rows that don't end in Complete leave the
// later fields at their defaults, which the test never compares.
struct AnswerCase {
    const char* label;
    std::string bytes;
    bool connection_ends;  // the server closes the connection after the bytes
    Progress progress;
    long status = 0;
    std::string body;
    // Expected true where the answer's end is known from its framing and nothing speaks against
    // reuse. HTTP/1.0, a Close token, surplus bytes, length together with chunked coding, or a
    // body left unread all make it false.
    bool reusable = false;
    // Handed to the reader's constructor. Such a reader completes at the headers with an empty
    // body, so a length of 99999999 is not TooLarge here.
    bool status_only = false;
};
// GoogleTest finds this through the argument's namespace; otherwise a failure would dump the
// object's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.label;
}

std::string repeated(std::size_t count) {
    return std::string(count, 'x');
}

// Must stay above the table, whose initializers read it during start-up. It lacks the blank line,
// so each row adds its headers or a bare line end.
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\n";

// In the chunked row, size 5 yields "hello", size 6 yields " world", and 0 ends the body; the
// extension and trailer leave no trace in it. In chunks_over_the_cap, 0x80000 + 0x80001 is 1048577
// bytes, and TooLarge must come from the second size line, as none of that chunk's data follows.
const AnswerCase ANSWER_CASES[] = {
    {"length", OK_HEAD + "Content-Length: 5\r\n\r\nhello", false, Progress::Complete, 200, "hello",
     true},
    {"chunked_with_extension_and_trailer",
     OK_HEAD +
         "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
     false, Progress::Complete, 200, "hello world", true},
    {"interim_answer_first",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", false,
     Progress::Complete, 201, "{}", true},
    {"bare_line_ends_and_no_body", "HTTP/1.1 204 No Content\n\n", false, Progress::Complete, 204,
     "", true},
    {"body_to_the_connections_end", OK_HEAD + "\r\nabc", true, Progress::Complete, 200, "abc"},
    {"server_says_close", OK_HEAD + "Connection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
     false, Progress::Complete, 200, ""},
    {"http_1_0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, Progress::Complete, 200,
     "ok"},
    {"bytes_after_the_answer", OK_HEAD + "Content-Length: 1\r\n\r\nab", false, Progress::Complete,
     200, "a"},
    {"coding_and_length_both",
     OK_HEAD + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", false,
     Progress::Complete, 200, "a"},
    {"status_only_leaves_the_body", OK_HEAD + "Content-Length: 99999999\r\n\r\nxyz", false,
     Progress::Complete, 200, "", false, true},
    {"status_only_without_a_body", OK_HEAD + "Content-Length: 0\r\n\r\n", false, Progress::Complete,
     200, "", true, true},
    {"incomplete_headers", OK_HEAD + "Content-Len", false, Progress::NeedMore},
    {"ends_inside_the_body", OK_HEAD + "Content-Length: 10\r\n\r\nabc", true, Progress::Malformed},
    {"ends_inside_a_chunk", OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n9\r\nabc", true,
     Progress::Malformed},
    {"ends_before_anything", "", true, Progress::Malformed},
    {"not_http", "SSH-2.0-OpenSSH_9.2\r\n", false, Progress::Malformed},
    {"status_not_a_number", "HTTP/1.1 2x0 OK\r\n\r\n", false, Progress::Malformed},
    {"folded_header", OK_HEAD + "X-A: 1\r\n continued\r\n\r\n", false, Progress::Malformed},
    {"two_lengths", OK_HEAD + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false,
     Progress::Malformed},
    {"length_not_a_number", OK_HEAD + "Content-Length: -1\r\n\r\n", false, Progress::Malformed},
    {"chunk_size_not_a_number", OK_HEAD + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
     Progress::Malformed},
    {"chunk_longer_than_its_size",
     OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", false,
     Progress::Malformed},
    {"headers_over_their_cap", OK_HEAD + "X-Pad: " + repeated(MAX_ANSWER_HEADER_BYTES) + "\r\n\r\n",
     false, Progress::Malformed},
    {"length_over_the_cap",
     OK_HEAD + "Content-Length: " + std::to_string(MAX_RESPONSE_BYTES + 1) + "\r\n\r\n", false,
     Progress::TooLarge},
    {"chunks_over_the_cap",
     OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + repeated(0x80000) + "\r\n80001\r\n",
     false, Progress::TooLarge},
    {"body_to_the_end_over_the_cap", OK_HEAD + "\r\n" + repeated(MAX_RESPONSE_BYTES + 1), false,
     Progress::TooLarge},
};

class AnswerBytes : public ::testing::TestWithParam<AnswerCase> {};

// Each answer read whole and one byte at a time comes to the same end: how
// the network cuts the bytes up changes nothing.
TEST_P(AnswerBytes, AreReadTheSameHoweverTheyArrive) {
    const AnswerCase& c = GetParam();
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte at a time" : "whole");
        HttpAnswerReader reader(c.status_only);
        Progress progress = Progress::NeedMore;
        if (bytewise) {
            // Past the answer's end too: what follows it is not the answer's.
            for (std::size_t i = 0; i < c.bytes.size(); ++i) {
                progress = reader.take(std::string_view(c.bytes).substr(i, 1));
                // Complete does not stop the feeding: in "ab" with length 1, the reader is done at
                // "a", and "b" must then cost it the reuse. A failure verdict does stop it and is
                // kept for the comparison.
                if (progress != Progress::NeedMore && progress != Progress::Complete) break;
            }
        } else if (!c.bytes.empty()) {
            progress = reader.take(c.bytes);
        }
        // With no bytes at all, take() is never called and progress is still NeedMore here, so
        // ends_before_anything gets its Malformed from this call.
        if (c.connection_ends && progress == Progress::NeedMore)
            progress = reader.end_of_connection();
        ASSERT_EQ(progress, c.progress) << reader.fault();
        if (progress == Progress::Malformed) {
            EXPECT_FALSE(reader.fault().empty());
        }
        if (progress != Progress::Complete) continue;
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.take_body(), c.body);
        EXPECT_EQ(reader.connection_reusable(), c.reusable);
    }
}

// Labels become test names, so they must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerBytes, ::testing::ValuesIn(ANSWER_CASES),
                         [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace velnor
