// The service's log: one line per request it gets, so a developer can follow
// what the bridge sent. Polls come every 1.5 s from each bridge and would
// bury everything else, so they are counted instead: a line for the first,
// one for every POLL_LINE_EVERY-th, and the count when the service stops.
// Nothing here runs unless a request comes in: no timer wakes an idle service.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velnor::dev {

class RequestLog {
  public:
    static constexpr std::size_t POLL_LINE_EVERY = 100;
    // The part of a request's body a line shows; the rest is counted.
    static constexpr std::size_t BODY_SHOWN = 400;

    // out none: nowhere. Written one whole line at a time.
    explicit RequestLog(std::ostream* out);
    // The counts of the folded requests.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // A request and what became of it: its status, or why it had none
    // ("dropped"); how, when the answer was a scripted one.
    void request(std::string_view method, std::string_view path, std::string_view outcome,
                 std::string_view body);
    // Any other line (the text is the service's own, not escaped here).
    void line(std::string_view text);

  private:
    void write(std::string_view text);  // mutex_ held

    std::ostream* const out_;
    std::mutex mutex_;
    struct Folded {
        std::size_t count = 0;
        std::string last_outcome;
    };
    std::map<std::string, Folded, std::less<>> folded_;  // by "METHOD path"
};

}  // namespace velnor::dev
