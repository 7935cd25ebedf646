// The HTTPS transport to the service: its results and the client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/settings.hpp"

namespace velnor {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 1024 * 1024;

// The transport's process-wide set-up. Called once before any thread starts;
// later calls do nothing.
void init_http();

struct HttpResponse {
    long status = 0;
    std::string body;
};

// What became of an exchange: answered (with the response's status), or the
// kind of failure.
enum class HttpOutcome {
    Answered,   // the service answered, with any status
    NotSent,    // refused before anything went out: bad header text, no https origin, no set-up
    Connect,    // no connection, or it broke off before the whole answer came
    Timeout,    // the exchange ran out of its time
    Tls,        // the handshake failed, or the server's certificate was not trusted
    TooLarge,   // the answer's body was over MAX_RESPONSE_BYTES
    Cancelled,  // ended on the client's owner's request (HttpClient::cancel)
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::NotSent;
    std::optional<HttpResponse> response;  // set when, and only when, answered
    std::string error;                     // the transport's description of a failure

    static HttpResult answered(HttpResponse response);
    static HttpResult failed(HttpOutcome outcome, std::string error);
    bool ok() const { return response.has_value(); }
};

class HttpTransport;
class CancelSignal;

// How a POST differs from an ordinary exchange.
struct PostOptions {
    // The transports silently resend a request whose reused connection
    // turns out closed; an upload that must not go out twice opens a
    // connection of its own instead.
    bool fresh_connection = false;
    // Only the answer's status is wanted: its body is never read, so no
    // size of it fails the exchange, and the answer's body is empty.
    bool status_only = false;
};

// An HTTPS client: verification always on, https origins only, no
// redirects, no cookies, bounded time and body size. It keeps its
// connection between exchanges. Owned by one thread at a time. A header
// holding a control character is never sent: the exchange fails instead.
// These rules are the same on every platform; only sending a request is the
// platform's (libcurl on Linux, WinHTTP on Windows).
class HttpClient {
  public:
    explicit HttpClient(const Settings& settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult get(std::string_view path, const std::vector<std::string>& headers, Seconds timeout);
    HttpResult post_json(std::string_view path, const std::vector<std::string>& headers,
                         const std::string& body, Seconds timeout, PostOptions options = {});
    // Ends the exchange under way at once, and fails every later one before
    // anything goes out, as Cancelled. Safe from any thread: the one thing
    // another thread may call.
    void cancel();

  private:
    HttpResult send(std::string_view path, const std::vector<std::string>& headers,
                    const std::string* body, Seconds timeout, PostOptions options);

    std::unique_ptr<CancelSignal> cancel_;
    std::unique_ptr<HttpTransport> transport_;  // none: the server is not an https origin
};

// The calling thread's client for these settings (one handle per thread, so
// each loop keeps its own connection to the service).
HttpClient& thread_client(const Settings& settings);
// Closes the calling thread's connections now rather than at its end; a
// later thread_client() opens a new one.
void close_thread_clients() noexcept;

}  // namespace velnor
