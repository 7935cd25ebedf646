/*
 * Writes one line to a stream for a request, except for two polling GETs that are counted by
 * method and path instead. Their counts come out at the first, at each hundredth and in the
 * destructor, so the stream must outlive the log. The mutex guards both the counts and the stream,
 * and write() relies on its caller holding it.
 */
#include "devservice/request_log.hpp"

#include <ostream>

#include "common/log.hpp"

namespace velnor::dev {
namespace {

// The bridge's poll and the management page's own refresh: both come every
// few seconds for as long as they run.
bool is_folded(std::string_view method, std::string_view path) {
    return method == "GET" && (path == "/api/nfc/pending" || path == "/api/dev/state");
}

}  // namespace

RequestLog::RequestLog(std::ostream* out) : out_(out) {}

RequestLog::~RequestLog() {
    std::lock_guard lock(mutex_);
    for (const auto& [request, folded] : folded_)
        write(request + ": " + std::to_string(folded.count) + " in all, the last " +
              folded.last_outcome);
}

void RequestLog::request(std::string_view method, std::string_view path, std::string_view outcome,
                         std::string_view body) {
    // The path and the body are the client's: escaped, and the body bounded.
    std::string text = log_text(method) + " " + log_text(path);
    std::lock_guard lock(mutex_);
    if (is_folded(method, path)) {
        Folded& folded = folded_[text];
        folded.last_outcome = outcome;
        ++folded.count;
        if (folded.count == 1) {
            write(text + " " + std::string(outcome) +
                  " (the first; from now on counted, a line every " +
                  std::to_string(POLL_LINE_EVERY) + ")");
        } else if (folded.count % POLL_LINE_EVERY == 0) {
            write(text + ": " + std::to_string(folded.count) + " so far, the last " +
                  std::string(outcome));
        }
        return;
    }
    text += " ";
    text += outcome;
    if (!body.empty()) {
        // Cut before escaping: a body of 1000 bytes shows its first 400, then "... (1000 bytes in
        // all)".
        text += " " + log_text(body.substr(0, BODY_SHOWN));
        if (body.size() > BODY_SHOWN)
            text += "... (" + std::to_string(body.size()) + " bytes in all)";
    }
    write(text);
}

void RequestLog::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    write(text);
}

void RequestLog::write(std::string_view text) {
    // std::endl flushes, so a line can be read as soon as its request is answered.
    if (out_) *out_ << text << std::endl;
}

}  // namespace velnor::dev
