// The rules of every HTTPS exchange, on every platform: https origins only,
// no header holding a control character, the body cap and the time-out.
// Sending the request is the transport's (http_transport.hpp).
#include "service/http_client.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "http_transport.hpp"
#include "service/settings.hpp"

namespace velnor {

HttpResult HttpResult::answered(HttpResponse response) {
    HttpResult result;
    result.outcome = HttpOutcome::Answered;
    result.response = std::move(response);
    return result;
}

HttpResult HttpResult::failed(HttpOutcome outcome, std::string error) {
    HttpResult result;
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
}

// The scheme must be in lower case. A path, a query, user info or even a trailing slash makes the
// whole text no origin, and without a port origin.port keeps its default.
std::optional<HttpsOrigin> parse_https_origin(std::string_view server) {
    constexpr std::string_view scheme = "https://";
    if (server.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = server.substr(scheme.size());
    std::string_view host;
    std::string_view port;
    // A bracketed host holds colons of its own, so the port is looked for only after the closing
    // bracket. The host is kept without its brackets.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    HttpsOrigin origin;
    origin.text = std::string(server);
    origin.host = std::string(host);
    // The search for a colon catches a port left empty: "host:" comes in here and is refused,
    // while "host" skips the check.
    if (!port.empty() || rest.find(':') != std::string_view::npos) {
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // At most five digits get this far, so std::stoi cannot throw; 99999 is still possible and
        // falls to the range check.
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return std::nullopt;
        origin.port = static_cast<std::uint16_t>(number);
    }
    return origin;
}

namespace {

using Clock = std::chrono::steady_clock;

// Never gives 0 or less: 0.4 ms and a time already past both become 1. The upper bound fits a
// 32-bit long.
long clamped_ms(Clock::duration duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<long>(std::clamp<long long>(millis, 1, 0x7FFFFFFF));
}

}  // namespace

// The end is fixed once, on a clock that is never set back, so all the steps of an exchange draw
// on one time allowance.
Deadline::Deadline(Seconds timeout)
    : end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)),
      total_ms_(clamped_ms(std::chrono::duration_cast<Clock::duration>(timeout))) {}

bool Deadline::passed() const {
    return Clock::now() >= end_;
}

// Still gives 1 after the end, so only passed() tells that the time is up.
long Deadline::left_ms() const {
    return clamped_ms(end_ - Clock::now());
}

// All or nothing: a piece that does not fit leaves the text as it was.
bool ResponseBody::append(const char* data, std::size_t size) {
    if (!fits(size)) return false;
    text_.append(data, size);
    return true;
}

void CancelSignal::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // The wake is taken out before it runs, so a second cancel() does not run it again. It runs
    // with the mutex held, which is what lets ~Watch() wait for it.
    if (wake_) std::exchange(wake_, nullptr)();
}

bool CancelSignal::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

CancelSignal::Watch::Watch(CancelSignal& signal, std::function<void()> wake) : signal_(signal) {
    std::lock_guard lock(signal_.mutex_);
    // The flag is tested and the wake stored under one lock, so a cancel() cannot slip in between:
    // it either came first and the watch stays unarmed, or it finds the wake. There is one place
    // for a wake, so watches on the same signal must not overlap.
    if (signal_.cancelled_) return;
    signal_.wake_ = std::move(wake);
    armed_ = true;
}

CancelSignal::Watch::~Watch() {
    // Under the lock: a wake under way has ended when this returns.
    std::lock_guard lock(signal_.mutex_);
    signal_.wake_ = nullptr;
}

HttpResult exchange_cancelled() {
    return HttpResult::failed(HttpOutcome::Cancelled, "the exchange was cancelled");
}

HttpResult answer_too_large() {
    return HttpResult::failed(HttpOutcome::TooLarge, "response larger than 1 MiB");
}

HttpResult exchange_timed_out(const Deadline& deadline) {
    return HttpResult::failed(
        HttpOutcome::Timeout,
        "the exchange took longer than " + std::to_string(deadline.total_ms()) + " ms");
}

HttpClient::HttpClient(const Settings& settings) : cancel_(std::make_unique<CancelSignal>()) {
    // Anything else never gets a transport, so nothing can go out in clear text.
    if (const auto origin = parse_https_origin(settings.server))
        transport_ = open_transport(*origin, settings.ca_pem);
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(std::string_view path, const std::vector<std::string>& headers,
                           Seconds timeout) {
    // A null body marks a request without one; post_json() passes an address, so an empty body
    // still counts as a body.
    return send(path, headers, nullptr, timeout, {});
}

HttpResult HttpClient::post_json(std::string_view path, const std::vector<std::string>& headers,
                                 const std::string& body, Seconds timeout, PostOptions options) {
    return send(path, headers, &body, timeout, options);
}

// The flag stays set after the exchange under way, so a later send() ends at its own check.
void HttpClient::cancel() {
    cancel_->cancel();
}

HttpResult HttpClient::send(std::string_view path, const std::vector<std::string>& headers,
                            const std::string* body, Seconds timeout, PostOptions options) {
    // transport_ is empty when the constructor found no https origin. The refusal comes as a
    // result, not an exception, like the others below.
    if (!transport_)
        return HttpResult::failed(HttpOutcome::NotSent,
                                  "the server is not an https origin; nothing sent");
    // A control character would end the header early and start another
    // that nobody asked for; the text itself may be secret, so it is not named.
    for (const auto& header : headers) {
        if (holds_control_character(header))
            return HttpResult::failed(HttpOutcome::NotSent,
                                      "a request header holds a control character; not sent");
    }
    // Catches a cancel from before the exchange; one that comes later reaches the transport
    // through the signal passed with the request.
    if (cancel_->cancelled()) return exchange_cancelled();
    const Deadline deadline(timeout);
    HttpResult result = transport_->send(
        {path, headers, body, deadline, options.fresh_connection, options.status_only, *cancel_});
    // Failure texts end up in log lines; a proxy's password never may.
    if (!result.ok()) result.error = without_userinfo(result.error);
    return result;
}

}  // namespace velnor
