// The bridge's link to the remote service: settings, logging, the HTTPS
// transport, the state files under ~/.velnor and the four exchanges.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds POLL_INTERVAL{1.5};
inline constexpr Seconds READER_CHECK_INTERVAL{3.0};
// The longest the reader watcher blocks on PC/SC's change notification
// before it lists the readers anyway.
inline constexpr Seconds READER_WATCH_LONGEST{60.0};
inline constexpr Seconds NO_READER_PAUSE{0.5};
inline constexpr Seconds READ_RETRY_PAUSE{0.3};
inline constexpr Seconds SHORT_TIMEOUT{5.0};  // pending, reader_status
inline constexpr Seconds LONG_TIMEOUT{10.0};  // register, scan
// A registration that failed for a reason that may pass is tried again after
// this pause, doubled after each failure up to the longest one.
inline constexpr Seconds REGISTER_RETRY_FIRST{5.0};
inline constexpr Seconds REGISTER_RETRY_LONGEST{300.0};
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1024 * 1024;
inline constexpr const char* TOKEN_FILE = "token";
inline constexpr const char* DEVICE_ID_FILE = "device_id";
inline constexpr const char* TOKEN_HEADER = "X-Velnor-Token";

// Trust anchors as PEM text. Copies share one immutable text, so a copy
// of the settings is known to carry the same anchors without comparing
// them; every assignment of new text is a new identity.
class TrustAnchors {
  public:
    TrustAnchors() = default;
    TrustAnchors(std::string pem);  // NOLINT: assigned from text like the string it was
    TrustAnchors(const char* pem) : TrustAnchors(std::string(pem)) {}  // NOLINT: likewise
    TrustAnchors& operator+=(std::string_view more);

    const std::string& pem() const;
    operator const std::string&() const { return pem(); }  // NOLINT: read as the text it is
    bool empty() const { return pem().empty(); }
    std::size_t size() const { return pem().size(); }
    // Equal for copies of one assignment; cheap whatever the text's size.
    bool same_as(const TrustAnchors& other) const { return text_ == other.text_; }

  private:
    std::shared_ptr<const std::string> text_;
};

// Everything the core takes from outside. main() uses the compiled-in values;
// tests pass their own server, trust anchors, home and pacing.
struct Settings {
    std::string server;   // https origin, no path, no trailing '/'
    TrustAnchors ca_pem;  // sole trust anchors when non-empty; system roots otherwise
    std::filesystem::path home;
    // COMPUTERNAME, read once before any thread starts; unset is none.
    std::optional<std::string> computer_name;
    Seconds poll_interval = POLL_INTERVAL;
    Seconds reader_check_interval = READER_CHECK_INTERVAL;
    Seconds reader_watch_longest = READER_WATCH_LONGEST;
    Seconds no_reader_pause = NO_READER_PAUSE;
    Seconds read_retry_pause = READ_RETRY_PAUSE;
    Seconds short_timeout = SHORT_TIMEOUT;
    Seconds long_timeout = LONG_TIMEOUT;
    Seconds register_retry_first = REGISTER_RETRY_FIRST;
    Seconds register_retry_longest = REGISTER_RETRY_LONGEST;

    std::filesystem::path state_dir() const { return home / ".velnor"; }
};

// $HOME, else the password database's entry for the effective user; empty
// when neither names one (the state files then fail).
std::filesystem::path home_directory();

// ---- Logging: one line per event on stdout, flushed at once. ----
void log_line(std::string_view line);
// Whether any byte is a control character (below 0x20, or 0x7F).
bool holds_control_character(std::string_view text);
// Outside text (service answers, reader names, transport errors) as it may
// appear inside a log line: control characters and bytes that are not UTF-8
// become \xHH; C1 controls, U+2028, U+2029 and the bidi controls
// (U+202A-U+202E, U+2066-U+2069) become \uXXXX. So one event stays one line
// for every log reader, reads in its own order, and no text can forge another.
std::string log_text(std::string_view text);
// Text with the credential of every "scheme://user:password@host" taken
// out, as "scheme://host": a transport's error may quote the proxy address
// it was given, and that address may carry the proxy's password.
std::string without_userinfo(std::string_view text);
// Tests route log lines elsewhere; an empty function restores stdout.
void set_log_sink(std::function<void(std::string_view)> sink);

// ---- HTTPS transport ----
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
    Answered,  // the service answered, with any status
    NotSent,   // refused before anything went out: bad header text, no https origin, no set-up
    Connect,   // no connection, or it broke off before the whole answer came
    Timeout,   // the exchange ran out of its time
    Tls,       // the handshake failed, or the server's certificate was not trusted
    TooLarge,  // the answer's body was over MAX_RESPONSE_BYTES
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
    // fresh_connection: the transports silently resend a request whose
    // reused connection turns out closed; an upload that must not go out
    // twice opens a connection of its own instead.
    HttpResult post_json(std::string_view path, const std::vector<std::string>& headers,
                         const std::string& body, Seconds timeout, bool fresh_connection = false);

  private:
    HttpResult send(std::string_view path, const std::vector<std::string>& headers,
                    const std::string* body, Seconds timeout, bool fresh_connection);

    std::unique_ptr<HttpTransport> transport_;  // none: the server is not an https origin
};

// The calling thread's client for these settings (one handle per thread, so
// each loop keeps its own connection to the service).
HttpClient& thread_client(const Settings& settings);

// ---- State files ----
// They live in the state directory only when it is a directory of the
// running user; otherwise nothing is read from it or written into it.
// None also for a token holding a control character.
std::optional<std::string> load_token(const Settings& settings);
// Atomic replace; throws std::system_error / std::runtime_error on failure.
void save_token(const Settings& settings, const std::string& token);
// What obtaining the token came to.
struct TokenOutcome {
    std::optional<std::string> token;  // the token to use (maybe empty, as issued); none: failed
    // Without a token: whether the failure may pass by itself (any failure
    // on the way: no connection, time-out, TLS handshake, an answer over the
    // cap, no resources to send; or HTTP 5xx), so that trying again later
    // makes sense, or the service's answer was a no.
    bool may_pass = false;
};
// The stored token, else a new one from registering; it never fails to its
// caller (failures are logged).
TokenOutcome obtain_token(const Settings& settings);
// The same, the token alone.
std::optional<std::string> ensure_token(const Settings& settings);
std::string _get_device_id(const Settings& settings);
std::string new_uuid_v4();
std::string trim(std::string_view text);

// ---- Environment ----
std::optional<std::string> environment_computer_name();  // COMPUTERNAME; unset is none
// "windows-" + computer name, or "windows-bridge"
std::string registration_name(const Settings& settings);
std::string device_name(const Settings& settings);  // computer name, or "Windows PC"
std::string platform_name();                        // "Windows " + platform identifier

// ---- Exchanges and their answers ----
struct StatusRecord {
    bool reader = false;
    std::string reader_name;
    std::string device_name;
    std::string device_id;
    std::string platform;
};
std::string status_record_json(const StatusRecord& record);

// Why a registration answer cannot be used.
enum class AnswerFault {
    NotJson,
    NotAnObject,
    TokenNotAString,
    TokenWithControlCharacter,  // it would split the header it is sent in
};
struct AnswerFailure {
    AnswerFault fault;
    std::string text;  // its description, for the log line
};

// What a registration answer yields: a token (maybe empty), nothing (an
// object without "token"), or a failure.
struct RegistrationAnswer {
    std::optional<std::string> token;
    std::string name;                      // "name" member as log text, empty when absent
    std::optional<AnswerFailure> failure;  // set: the answer was unusable
};
RegistrationAnswer parse_registration_answer(std::string_view body);

// true when the pending answer asks for a scan; false for anything else,
// including bodies that are not JSON objects.
bool is_pending_answer(std::string_view body);

// A pending answer: whether it asks for a scan, and the exchange itself, so
// that the caller can tell a failed link or a rejected token from an idle one.
struct PendingAnswer {
    HttpResult exchange;
    bool pending = false;
    explicit operator bool() const { return pending; }
};

HttpResult register_bridge(HttpClient& client, const Settings& settings);
PendingAnswer fetch_pending(HttpClient& client, const Settings& settings, const std::string& token);
HttpResult send_scan_request(HttpClient& client, const Settings& settings, const std::string& token,
                             const std::string& uid);
HttpResult send_reader_status(HttpClient& client, const Settings& settings,
                              const std::optional<std::string>& token, const StatusRecord& record);

}  // namespace velnor
