// The part of the HTTPS client that differs by platform: sending one
// request. The rules every exchange keeps (https origins only, no header
// with a control character, the body cap or no body read at all, the
// time-out) are HttpClient's
// (http_client.cpp); each transport (http_client_curl.cpp,
// http_client_winhttp.cpp) is only the mechanism.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

// An https origin taken apart: "https://host[:port]" or "https://[v6]:port".
struct HttpsOrigin {
    std::string text;  // as configured, for building addresses
    std::string host;  // without brackets
    std::uint16_t port = 443;
};
// None for anything that is not an https origin.
std::optional<HttpsOrigin> parse_https_origin(std::string_view server);

// The end of one exchange: the whole of it, connecting included, is over
// by then.
class Deadline {
  public:
    explicit Deadline(Seconds timeout);
    bool passed() const;
    // What is left, at least 1 ms (0 means "no limit" to the transports).
    long left_ms() const;
    long total_ms() const { return total_ms_; }

  private:
    std::chrono::steady_clock::time_point end_;
    long total_ms_;
};

// The answer's body as it comes in, held to MAX_RESPONSE_BYTES.
class ResponseBody {
  public:
    // Whether size more bytes stay within the cap.
    bool fits(std::size_t size) const { return size <= MAX_RESPONSE_BYTES - text_.size(); }
    // false, and nothing added, when the body would grow over the cap.
    bool append(const char* data, std::size_t size);
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// How HttpClient::cancel reaches a transport in the middle of an exchange:
// for the time of one exchange the transport says how it is woken.
class CancelSignal {
  public:
    // Sets the flag and wakes the exchange under way, if any.
    void cancel();
    bool cancelled() const;

    // While it lives, cancel() calls wake; once it is gone, wake is not
    // running and is never called. Empty (and wake never called) when the
    // signal was cancelled already.
    class Watch {
      public:
        Watch(CancelSignal& signal, std::function<void()> wake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        explicit operator bool() const { return armed_; }

      private:
        CancelSignal& signal_;
        bool armed_ = false;
    };

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;      // guarded by mutex_
    std::function<void()> wake_;  // guarded by mutex_; runs under it
};

// One request as HttpClient hands it over, its headers checked already.
struct HttpRequest {
    std::string_view path;
    const std::vector<std::string>& headers;
    const std::string* body;  // none: a GET
    const Deadline& deadline;
    bool fresh_connection;
    // The answer's body is left unread (and the connection with it): the
    // exchange ends once the status and headers are in.
    bool status_only;
    CancelSignal& cancel;
};

// What a transport says of an exchange ended by HttpClient::cancel.
HttpResult exchange_cancelled();

// What a transport says of an answer over the cap; the kind of failure
// and its text are the same on every platform.
HttpResult answer_too_large();

// What a transport says of an exchange that outlasted its whole deadline,
// whichever of its waits it was in.
HttpResult exchange_timed_out(const Deadline& deadline);

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // Sends the request once and reads the answer into a ResponseBody;
    // never throws.
    virtual HttpResult send(const HttpRequest& request) = 0;
};

// This platform's transport for a checked origin; throws
// std::runtime_error when none can be made.
std::unique_ptr<HttpTransport> open_transport(const HttpsOrigin& origin,
                                              const TrustAnchors& anchors);

}  // namespace velnor
