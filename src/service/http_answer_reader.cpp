/*
 * Reads one HTTP answer from a connection, however its bytes are split between reads, by moving
 * through stages. Bytes enter through take(), which hands body bytes to take_body_bytes() and cuts
 * everything else into lines for the handler of the current stage; the handlers choose the stage
 * that reads what follows. on_headers_end() settles the framing, after which remaining_ counts
 * down the body or the current chunk. The caller must report a close through end_of_connection(),
 * since nothing else can complete a body that has neither a length nor chunks.
 */
#include "http_answer_reader.hpp"

#include <algorithm>
#include <utility>

namespace velnor {
namespace {

// A chunk's size line is a number and perhaps an extension nobody uses.
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 1024;

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Header names and options are compared without regard to case, so "content-length" matches
// "Content-Length". Only A to Z are folded, by hand, which keeps the locale out of it.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Calls each(item) for the comma-separated items of a header's value.
template <typename Each>
void for_each_item(std::string_view value, Each each) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        // With no comma left, the count is npos and the item is the whole rest. Blank items are
        // dropped: "a, ,b" gives a and b.
        const std::string_view item = trimmed(value.substr(0, comma));
        if (!item.empty()) each(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Gives -1 for anything but a hex digit, which is how on_chunk_size() finds where the number ends.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The stage stays Failed, so further bytes or the end of the connection are answered with
// Malformed again and the first fault is kept.
HttpAnswerReader::Progress HttpAnswerReader::fail(std::string fault) {
    fault_ = std::move(fault);
    stage_ = Stage::Failed;
    return Progress::Malformed;
}

HttpAnswerReader::LineState HttpAnswerReader::next_line(std::string_view& bytes,
                                                        std::string& line) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    const bool chunk_line = stage_ == Stage::ChunkSize || stage_ == Stage::ChunkEnd;
    if (chunk_line) {
        // Each chunk line has this limit to itself, because line_ starts empty for it. The header
        // count below is never reset, so interim answers, the final headers and the trailers all
        // draw on the same 64 KiB.
        if (line_.size() + part.size() > MAX_CHUNK_LINE_BYTES) return LineState::TooLong;
    } else {
        header_bytes_ += part.size() + (end == std::string_view::npos ? 0 : 1);
        if (header_bytes_ > MAX_ANSWER_HEADER_BYTES) return LineState::TooLong;
    }
    line_.append(part);
    if (end == std::string_view::npos) {
        bytes = {};
        return LineState::Partial;
    }
    bytes.remove_prefix(end + 1);
    // The carriage return is removed only once the line is joined, so it may arrive in one read
    // and the line feed in the next. A bare line feed ends a line too.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    line = std::exchange(line_, {});
    return LineState::Whole;
}

HttpAnswerReader::Progress HttpAnswerReader::take(std::string_view bytes) {
    bytes_seen_ += bytes.size();
    while (!bytes.empty()) {
        switch (stage_) {
            case Stage::Failed:
                return Progress::Malformed;
            case Stage::Done:
                trailing_bytes_ = true;
                return Progress::Complete;
            case Stage::Body:
            case Stage::ChunkData:
                if (const Progress progress = take_body_bytes(bytes);
                    progress != Progress::NeedMore)
                    return progress;
                // Bytes may be left after a chunk's data, and the new stage has to read them in
                // this same call.
                continue;
            default:
                break;
        }
        std::string line;
        const LineState state = next_line(bytes, line);
        // The piece is kept in line_ and bytes is now empty; the next call carries on from there.
        if (state == LineState::Partial) break;
        if (state == LineState::TooLong) {
            return fail(stage_ == Stage::ChunkSize || stage_ == Stage::ChunkEnd
                            ? "a chunk's size line is over 1 KiB"
                            : "the answer's headers are over 64 KiB");
        }
        Progress progress = Progress::NeedMore;
        switch (stage_) {
            case Stage::StatusLine:
                progress = on_status_line(line);
                break;
            case Stage::Headers:
                progress = line.empty() ? on_headers_end() : on_header_line(line);
                break;
            case Stage::ChunkSize:
                progress = on_chunk_size(line);
                break;
            case Stage::ChunkEnd:
                // A chunk's data must be followed directly by a line end, which reads here as an
                // empty line. Any text before it means the announced size was wrong.
                if (!line.empty()) return fail("a chunk runs past its size");
                stage_ = Stage::ChunkSize;
                break;
            case Stage::Trailers:
                if (line.empty()) {
                    stage_ = Stage::Done;
                    progress = Progress::Complete;
                }
                break;
            default:
                break;
        }
        if (progress != Progress::NeedMore) {
            // Covers answers completed by a line, such as a 204 or the end of the trailers;
            // take_body_bytes() does the same for a body with a length.
            if (progress == Progress::Complete && !bytes.empty()) trailing_bytes_ = true;
            return progress;
        }
    }
    return stage_ == Stage::Done ? Progress::Complete : Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::on_status_line(const std::string& line) {
    // "HTTP/1.x 200 Reason"; the reason may be empty or missing.
    const std::string_view text = line;
    // Twelve is the length of "HTTP/1.1 200", the shortest line accepted. The size is tested
    // first, so the fixed positions read after it exist.
    if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || text[7] < '0' || text[7] > '9' ||
        text[8] != ' ' || (text.size() > 12 && text[12] != ' '))
        return fail("the answer does not begin with an HTTP/1.1 status line");
    long status = 0;
    for (const char c : text.substr(9, 3)) {
        if (c < '0' || c > '9') return fail("the answer's status is not a number");
        status = status * 10 + (c - '0');
    }
    if (status < 100) return fail("the answer's status is not a number");
    status_ = status;
    // Each answer, an interim one too, says afresh how it is framed.
    keep_alive_ = text[7] != '0';
    // remaining_ needs no reset here: it is read as a length only while length_seen_ is set.
    length_seen_ = false;
    chunked_ = false;
    other_coding_ = false;
    stage_ = Stage::Headers;
    return Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::on_header_line(const std::string& line) {
    // front() is valid because take() sends an empty line to on_headers_end() instead.
    if (is_space(line.front())) return fail("a header line is folded");
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail("a header line has no name");
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (std::any_of(name.begin(), name.end(), is_space))
        return fail("a header's name holds a space");
    const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
    if (same_word(name, "Content-Length")) {
        // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits.
        if (value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
            return fail("the answer's length is not a number");
        std::uint64_t length = 0;
        for (const char c : value) length = length * 10 + std::uint64_t(c - '0');
        // Until the headers end, remaining_ holds the length given first. Repeating the same
        // number is accepted; a different one would leave the body's end in doubt.
        if (length_seen_ && length != remaining_) return fail("the answer gives two lengths");
        length_seen_ = true;
        remaining_ = length;
    } else if (same_word(name, "Transfer-Encoding")) {
        for_each_item(value, [this](std::string_view coding) {
            // The last coding named decides, across several header lines too: "gzip, chunked" is
            // read by chunks, while "chunked, gzip" runs until the connection closes.
            chunked_ = same_word(coding, "chunked");
            if (!chunked_) other_coding_ = true;
        });
    } else if (same_word(name, "Connection")) {
        for_each_item(value, [this](std::string_view option) {
            // Only "close" has an effect, so an HTTP/1.0 answer stays unfit for reuse even if it
            // says "keep-alive".
            if (same_word(option, "close")) keep_alive_ = false;
        });
    }
    return Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::on_headers_end() {
    if (status_ < 200) {
        // An interim answer: the real one follows on the same connection.
        stage_ = Stage::StatusLine;
        return Progress::NeedMore;
    }
    // These statuses have no body, whatever length or coding their headers give; waiting for one
    // would hang until the time-out.
    if (status_ == 204 || status_ == 304) {
        framing_ = Framing::Length;
        remaining_ = 0;
    } else if (chunked_ || other_coding_) {
        // A coding overrides a length; a server that sends both is not
        // trusted with the connection afterwards.
        if (length_seen_) keep_alive_ = false;
        framing_ = chunked_ ? Framing::Chunked : Framing::UntilClose;
    } else if (length_seen_) {
        framing_ = Framing::Length;
    } else {
        framing_ = Framing::UntilClose;
    }
    if (status_only_) {
        // A 200 with a length of 12 is complete here, but its 12 bytes are still to come and would
        // be taken for the next answer, so the connection is not reused.
        body_unread_ = !(framing_ == Framing::Length && remaining_ == 0);
        stage_ = Stage::Done;
        return Progress::Complete;
    }
    switch (framing_) {
        case Framing::Length:
            // An announced length over the cap is refused before any of the body is stored.
            if (remaining_ > MAX_RESPONSE_BYTES) return Progress::TooLarge;
            stage_ = remaining_ == 0 ? Stage::Done : Stage::Body;
            return stage_ == Stage::Done ? Progress::Complete : Progress::NeedMore;
        case Framing::Chunked:
            stage_ = Stage::ChunkSize;
            return Progress::NeedMore;
        case Framing::UntilClose:
            stage_ = Stage::Body;
            return Progress::NeedMore;
    }
    return Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::on_chunk_size(const std::string& line) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && hex_digit(line[digits]) >= 0; ++digits) {
        // Fifteen hex digits make 60 bits, so the size cannot overflow; a sixteenth is refused,
        // leading zeros included.
        if (digits == 15) return fail("a chunk's size is too long a number");
        size = size * 16 + std::uint64_t(hex_digit(line[digits]));
    }
    if (digits == 0) return fail("a chunk's size is not a number");
    const std::string_view rest = trimmed(std::string_view(line).substr(digits));
    // "1a;x=y" is a size of 26 with its extension ignored; "1a x" is refused.
    if (!rest.empty() && rest.front() != ';') return fail("a chunk's size is not a number");
    // The chunk of size zero ends the body, but the answer is complete only at the empty line
    // after the trailers.
    if (size == 0) {
        stage_ = Stage::Trailers;
        return Progress::NeedMore;
    }
    // The first test keeps the cast from cutting the size short; the second counts the chunks
    // already stored.
    if (size > MAX_RESPONSE_BYTES || !body_.fits(std::size_t(size))) return Progress::TooLarge;
    remaining_ = size;
    stage_ = Stage::ChunkData;
    return Progress::NeedMore;
}

HttpAnswerReader::Progress HttpAnswerReader::take_body_bytes(std::string_view& bytes) {
    std::size_t count = bytes.size();
    // Takes no more than the body or chunk still lacks: with 10 remaining and 16 bytes at hand, 10
    // are stored and 6 stay for the caller.
    if (framing_ != Framing::UntilClose)
        count = std::size_t(std::min<std::uint64_t>(remaining_, count));
    if (!body_.append(bytes.data(), count)) return Progress::TooLarge;
    bytes.remove_prefix(count);
    if (framing_ == Framing::UntilClose) return Progress::NeedMore;
    remaining_ -= count;
    if (remaining_ > 0) return Progress::NeedMore;
    if (framing_ == Framing::Chunked) {
        stage_ = Stage::ChunkEnd;
        return Progress::NeedMore;
    }
    stage_ = Stage::Done;
    if (!bytes.empty()) trailing_bytes_ = true;
    return Progress::Complete;
}

HttpAnswerReader::Progress HttpAnswerReader::end_of_connection() {
    keep_alive_ = false;
    if (stage_ == Stage::Done) return Progress::Complete;
    if (stage_ == Stage::Failed) return Progress::Malformed;
    // Only here is a close the regular end of the body. With a length or chunks it means the
    // answer was cut short.
    if (stage_ == Stage::Body && framing_ == Framing::UntilClose) {
        stage_ = Stage::Done;
        return Progress::Complete;
    }
    return fail(bytes_seen_ == 0 ? "the connection closed before an answer came"
                                 : "the connection closed before the whole answer came");
}

bool HttpAnswerReader::connection_reusable() const {
    // A body that ran to the close leaves no connection to reuse, and any stray or unread byte
    // would be read as the start of the next answer.
    return stage_ == Stage::Done && keep_alive_ && !trailing_bytes_ && !body_unread_ &&
           framing_ != Framing::UntilClose;
}

}  // namespace velnor
