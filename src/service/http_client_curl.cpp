// The HTTPS transport on Linux. libcurl over OpenSSL makes the connection
// (the proxy's tunnel, the handshake, the certificate's checks), one easy
// handle per client in a multi handle of its own that lets another thread
// wake a wait. The exchanges on it are plain HTTP/1.1 written and read
// here: an idle poll then costs a request's write and an answer's read, not
// a pass through libcurl's whole transfer machinery every 1.5 s.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/openssl.hpp"
#include "http_answer_reader.hpp"
#include "http_transport.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

// The compiled-in trust anchors, parsed once per client: handing libcurl the
// PEM text instead would have it compared on every exchange and parsed
// again for every new connection.
using X509StorePtr = openssl::Owned<X509_STORE>;

X509StorePtr parse_trust_anchors(const std::string& pem) {
    X509StorePtr store = openssl::trust_store_from_pem(pem);
    if (!store) throw std::runtime_error("the trust anchors hold no certificate");
    return store;
}

// Each new connection's TLS set-up: this client's trust anchors, if it has
// its own (the context takes a reference of its own), and reads of whatever
// the socket holds, so that an answer of two records takes one read, not
// one for each record's header and one for its body.
CURLcode set_up_tls(CURL*, void* ssl_ctx, void* store) {
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    if (store) SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(store));
    SSL_CTX_set_read_ahead(context, 1);
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

// The easy handle is part of the multi handle while its connection lives:
// libcurl closes a connect-only connection when its handle leaves.
class Attached {
  public:
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        attached_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
    }
    ~Attached() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    explicit operator bool() const { return attached_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    bool attached_ = false;
};

// The kind of a failed exchange, from libcurl's code for it.
HttpOutcome failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            return HttpOutcome::NotSent;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpOutcome::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpOutcome::Tls;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpOutcome::TooLarge;
        default:
            // Resolving, connecting, sending or receiving broke off.
            return HttpOutcome::Connect;
    }
}

class CurlTransport final : public HttpTransport {
  public:
    CurlTransport(const HttpsOrigin& origin, const TrustAnchors& anchors);
    HttpResult send(const HttpRequest& request) override;

  private:
    // How one exchange on the connection ended.
    struct Exchange {
        std::optional<HttpResult> result;  // none: the connection was found closed
        bool keep_connection = false;
    };

    void set_session_options();
    // Opens the connection; its failure, if any.
    std::optional<HttpResult> connect(const HttpRequest& request);
    // Runs the connect set up on the easy handle to its end; none when the
    // signal ended it first.
    std::optional<CURLcode> perform(CancelSignal& cancel, const Deadline& deadline);
    // Whether the idle connection is still open: a server that closed it
    // meanwhile has made it readable.
    bool connection_idle_and_open() const;
    Exchange exchange(const HttpRequest& request, const std::string& request_text, bool reused);
    // Waits until the socket is ready for events, the exchange's time is up
    // or the cancel wakes it (the caller tells which); a failure only when
    // the wait itself fails.
    std::optional<HttpResult> wait_for_socket(short events, const HttpRequest& request);
    void close_connection() { connection_.reset(); }

    std::string server_;
    std::string host_header_;
    X509StorePtr trust_anchors_;  // none: the system's roots
    CurlPtr handle_;
    CurlMultiPtr multi_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    // The open connection; goes before the handles, as libcurl wants.
    std::optional<Attached> connection_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
};

// The request's text: HTTP/1.1, its headers checked already by HttpClient.
std::string request_text(const HttpRequest& request, const std::string& host_header) {
    std::string text;
    text.reserve(256 + (request.body ? request.body->size() : 0));
    text.append(request.body ? "POST " : "GET ").append(request.path).append(" HTTP/1.1\r\n");
    text.append(host_header);
    text.append("User-Agent: velnor-bridge\r\nAccept: */*\r\n");
    for (const auto& header : request.headers) text.append(header).append("\r\n");
    if (request.body)
        text.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n");
    text.append("\r\n");
    if (request.body) text.append(*request.body);
    return text;
}

HttpResult broke_off(std::string_view what, CURLcode code) {
    return HttpResult::failed(HttpOutcome::Connect,
                              std::string(what) + ": " + curl_easy_strerror(code));
}

}  // namespace

void init_http() {
    static std::once_flag once;
    // A failure here shows as the first client that cannot be created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpTransport> open_transport(const HttpsOrigin& origin,
                                              const TrustAnchors& anchors) {
    return std::make_unique<CurlTransport>(origin, anchors);
}

CurlTransport::CurlTransport(const HttpsOrigin& origin, const TrustAnchors& anchors)
    : server_(origin.text),
      host_header_("Host: " + origin.text.substr(std::string_view("https://").size()) + "\r\n") {
    init_http();
    if (!anchors.empty()) trust_anchors_ = parse_trust_anchors(anchors);
    handle_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!handle_ || !multi_) throw std::runtime_error("cannot create an HTTPS client");
    // One connection is all an exchange at a time needs.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
}

std::optional<CURLcode> CurlTransport::perform(CancelSignal& cancel, const Deadline& deadline) {
    CURLM* multi = multi_.get();
    const CancelSignal::Watch watch(cancel, [multi] { curl_multi_wakeup(multi); });
    if (!watch) return std::nullopt;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_RECV_ERROR;
        if (running == 0) break;
        if (cancel.cancelled()) return std::nullopt;
        // Sleeps until a socket is ready, one of libcurl's own timers (the
        // time-out among them) is due, or the signal wakes it: no wake-up
        // of its own.
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(deadline.left_ms()), nullptr) !=
            CURLM_OK)
            return CURLE_RECV_ERROR;
        if (cancel.cancelled()) return std::nullopt;
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    return CURLE_RECV_ERROR;
}

// What every connection keeps: https only, no redirects, verification on,
// its trust anchors, HTTP/1.1.
void CurlTransport::set_session_options() {
    CURL* curl = handle_.get();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The exchanges written here are HTTP/1.1: the handshake offers no other.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (trust_anchors_) {
        // Only these anchors: no CA file or directory of the system's.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, set_up_tls);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust_anchors_.get());
}

std::optional<HttpResult> CurlTransport::connect(const HttpRequest& request) {
    CURL* curl = handle_.get();
    // Nothing of an earlier connection's set-up carries over; the parsed
    // trust store survives a reset.
    curl_easy_reset(curl);
    error_buffer_[0] = '\0';
    set_session_options();
    // libcurl makes the connection (through a proxy's tunnel, if one is
    // set) and hands it over; the exchanges are written here.
    curl_easy_setopt(curl, CURLOPT_URL, server_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    const long millis = request.deadline.left_ms();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millis);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millis);
    connection_.emplace(multi_.get(), curl);
    if (!*connection_) {
        close_connection();
        return HttpResult::failed(HttpOutcome::NotSent, "out of memory");
    }
    const std::optional<CURLcode> done = perform(request.cancel, request.deadline);
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (done && *done == CURLE_OK &&
        curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
        socket_ = socket;
        return std::nullopt;
    }
    std::optional<HttpResult> failure;
    if (!done) {
        failure = exchange_cancelled();
    } else if (*done == CURLE_OK) {
        failure = HttpResult::failed(HttpOutcome::Connect, "the connection has no socket");
    } else {
        failure = HttpResult::failed(failure_kind(*done),
                                     error_buffer_[0] ? error_buffer_ : curl_easy_strerror(*done));
    }
    close_connection();
    return failure;
}

bool CurlTransport::connection_idle_and_open() const {
    pollfd idle{socket_, POLLIN, 0};
    return poll(&idle, 1, 0) == 0;
}

std::optional<HttpResult> CurlTransport::wait_for_socket(short events, const HttpRequest& request) {
    curl_waitfd socket{socket_, events, 0};
    if (curl_multi_poll(multi_.get(), &socket, 1, static_cast<int>(request.deadline.left_ms()),
                        nullptr) != CURLM_OK)
        return HttpResult::failed(HttpOutcome::Connect, "waiting for the connection failed");
    return std::nullopt;
}

CurlTransport::Exchange CurlTransport::exchange(const HttpRequest& request,
                                                const std::string& request_text, bool reused) {
    CURLM* multi = multi_.get();
    const CancelSignal::Watch watch(request.cancel, [multi] { curl_multi_wakeup(multi); });
    if (!watch) return {exchange_cancelled()};
    // Checked before every read and write, so that neither a stalled nor a
    // trickling server holds the exchange past its time.
    const auto stopped = [&request]() -> std::optional<HttpResult> {
        if (request.cancel.cancelled()) return exchange_cancelled();
        if (request.deadline.passed()) return exchange_timed_out(request.deadline);
        return std::nullopt;
    };
    CURL* curl = handle_.get();
    std::string_view unsent = request_text;
    while (!unsent.empty()) {
        if (auto failure = stopped()) return {std::move(failure)};
        size_t sent = 0;
        const CURLcode code = curl_easy_send(curl, unsent.data(), unsent.size(), &sent);
        if (code == CURLE_AGAIN) {
            if (auto failure = wait_for_socket(CURL_WAIT_POLLOUT, request))
                return {std::move(failure)};
            continue;
        }
        if (code != CURLE_OK) {
            // The server closed the idle connection: nothing of this went out.
            if (reused && unsent.size() == request_text.size()) return {};
            return {broke_off("sending the request failed", code)};
        }
        unsent.remove_prefix(sent);
    }

    HttpAnswerReader answer(request.status_only);
    char buffer[16 * 1024];
    for (;;) {
        if (auto failure = stopped()) return {std::move(failure)};
        size_t received = 0;
        const CURLcode code = curl_easy_recv(curl, buffer, sizeof buffer, &received);
        if (code == CURLE_AGAIN) {
            if (auto failure = wait_for_socket(CURL_WAIT_POLLIN, request))
                return {std::move(failure)};
            continue;
        }
        // A reused connection that ends before any of the answer came was
        // closed by the server while idle: the request is sent again on a
        // new one.
        if ((code != CURLE_OK || received == 0) && reused && !answer.answer_started()) return {};
        if (code != CURLE_OK) return {broke_off("receiving the answer failed", code)};
        const HttpAnswerReader::Progress progress =
            received == 0 ? answer.end_of_connection()
                          : answer.take(std::string_view(buffer, received));
        switch (progress) {
            case HttpAnswerReader::Progress::NeedMore:
                break;
            case HttpAnswerReader::Progress::TooLarge:
                return {answer_too_large()};
            case HttpAnswerReader::Progress::Malformed:
                return {HttpResult::failed(HttpOutcome::Connect, answer.fault())};
            case HttpAnswerReader::Progress::Complete:
                return {HttpResult::answered(HttpResponse{answer.status(), answer.take_body()}),
                        answer.connection_reusable()};
        }
    }
}

HttpResult CurlTransport::send(const HttpRequest& request) {
    if (request.fresh_connection || (connection_ && !connection_idle_and_open()))
        close_connection();
    const std::string text = request_text(request, host_header_);
    // At most twice: once more only when a reused connection turned out
    // closed before anything of the answer came.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = connection_.has_value();
        if (!reused) {
            if (auto failure = connect(request)) return std::move(*failure);
        }
        Exchange done = exchange(request, text, reused);
        if (!done.keep_connection) close_connection();
        if (done.result) return std::move(*done.result);
    }
    return HttpResult::failed(HttpOutcome::Connect, "the connection closed before an answer came");
}

}  // namespace velnor
