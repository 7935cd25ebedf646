// One HTTP/1.1 answer read from a connection's bytes as they come: the
// status line and headers (interim 1xx answers skipped), then the body,
// framed by its length, by chunks or by the connection's end. Pure text
// handling, bounded: the headers to MAX_ANSWER_HEADER_BYTES, the body to
// MAX_RESPONSE_BYTES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_transport.hpp"

namespace velnor {

inline constexpr std::size_t MAX_ANSWER_HEADER_BYTES = 64 * 1024;

class HttpAnswerReader {
  public:
    enum class Progress {
        NeedMore,   // the answer is not complete yet
        Complete,   // the answer is in (for a status-only answer: its headers)
        TooLarge,   // the body is over MAX_RESPONSE_BYTES
        Malformed,  // not an HTTP/1.1 answer, or one that ended early
    };

    // status_only: the answer is complete once its final headers are in;
    // its body is never read.
    explicit HttpAnswerReader(bool status_only) : status_only_(status_only) {}

    // Takes the next bytes of the connection. Bytes after a complete answer
    // are not the answer's: they make the connection unfit for reuse.
    Progress take(std::string_view bytes);
    // The connection has ended: completes a body that runs to the end of
    // the connection, and fails anything else not complete.
    Progress end_of_connection();

    // Whether any byte of an answer came: a reused connection that closes
    // before one did was closed by the server while idle.
    bool answer_started() const { return bytes_seen_ > 0; }
    long status() const { return status_; }
    std::string take_body() { return body_.take(); }
    // Whether the connection may carry the next exchange: the answer came
    // whole, framed by its length or chunks, and the server keeps it open.
    bool connection_reusable() const;
    // What was wrong, for a Malformed answer.
    const std::string& fault() const { return fault_; }

  private:
    enum class Stage {
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Done,
        Failed,
    };
    enum class Framing { Length, Chunked, UntilClose };
    enum class LineState { Partial, Whole, TooLong };

    Progress fail(std::string fault);
    // Takes bytes up to the end of a line: the whole line, without its line
    // end, once it is in.
    LineState next_line(std::string_view& bytes, std::string& line);
    Progress on_status_line(const std::string& line);
    Progress on_header_line(const std::string& line);
    Progress on_headers_end();
    Progress on_chunk_size(const std::string& line);
    Progress take_body_bytes(std::string_view& bytes);

    bool status_only_;
    Stage stage_ = Stage::StatusLine;
    Framing framing_ = Framing::UntilClose;
    long status_ = 0;
    bool keep_alive_ = true;
    bool length_seen_ = false;
    bool chunked_ = false;
    bool other_coding_ = false;
    bool trailing_bytes_ = false;
    bool body_unread_ = false;
    std::uint64_t remaining_ = 0;  // of the body (Length) or of the chunk
    std::size_t header_bytes_ = 0;
    std::size_t bytes_seen_ = 0;
    std::string line_;  // a line under way
    ResponseBody body_;
    std::string fault_;
};

}  // namespace velnor
