// The HTTPS transport on Linux: libcurl over OpenSSL, one easy handle per
// client, which keeps its connection between exchanges.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/openssl.hpp"
#include "http_transport.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {
namespace {

struct CurlSlist {
    curl_slist* list = nullptr;
    CurlSlist() = default;
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& header) {
        curl_slist* grown = curl_slist_append(list, header.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    }
};

struct BodySink {
    ResponseBody body;
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    if (!sink->body.append(data, bytes)) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    return bytes;
}

// An answer whose status alone is wanted ends once its headers are in: the
// transfer is stopped there, before a byte of its body is read.
struct HeaderWatch {
    CURL* handle = nullptr;
    bool complete = false;
};

size_t watch_headers(char* data, size_t size, size_t count, void* user) {
    auto* watch = static_cast<HeaderWatch*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line != "\r\n" && line != "\n") return bytes;
    long status = 0;
    curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim (1xx) answer's headers come before the real ones.
    if (status < 200) return bytes;
    watch->complete = true;
    return 0;  // aborts the transfer
}

// The compiled-in trust anchors, parsed once per client: handing libcurl the
// PEM text instead would have it compared on every exchange and parsed
// again for every new connection.
using X509StorePtr = openssl::Owned<X509_STORE>;

X509StorePtr parse_trust_anchors(const std::string& pem) {
    X509StorePtr store = openssl::trust_store_from_pem(pem);
    if (!store) throw std::runtime_error("the trust anchors hold no certificate");
    return store;
}

CURLcode use_trust_anchors(CURL*, void* ssl_ctx, void* store) {
    // The context takes a reference of its own.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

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
    void set_session_options();

    std::string server_;
    X509StorePtr trust_anchors_;  // none: the system's roots
    CurlPtr handle_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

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
    : server_(origin.text) {
    init_http();
    if (!anchors.empty()) trust_anchors_ = parse_trust_anchors(anchors);
    handle_.reset(curl_easy_init());
    if (!handle_) throw std::runtime_error("cannot create an HTTPS client");
}

// What every exchange of this client's connection keeps: https only, no
// redirects, verification on, its trust anchors.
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
    if (trust_anchors_) {
        // Only these anchors: no CA file or directory of the system's.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_trust_anchors);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust_anchors_.get());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "velnor-bridge");
}

HttpResult CurlTransport::send(const HttpRequest& request) {
    CURL* curl = handle_.get();
    // Reset per exchange so nothing of the previous request carries over;
    // the connection cache and the parsed trust store survive a reset.
    curl_easy_reset(curl);
    error_buffer_[0] = '\0';
    set_session_options();

    const std::string url = server_ + std::string(request.path);
    const std::string* post_body = request.body;
    CurlSlist header_list;
    for (const auto& header : request.headers) {
        if (!header_list.append(header))
            return HttpResult::failed(HttpOutcome::NotSent, "out of memory");
    }
    // libcurl would otherwise add "Expect: 100-continue" for larger bodies.
    if (post_body && !header_list.append("Expect:"))
        return HttpResult::failed(HttpOutcome::NotSent, "out of memory");

    BodySink sink;
    HeaderWatch headers{curl};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const long millis = request.deadline.left_ms();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millis);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millis);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
    if (request.status_only) {
        // A proxy's answer to CONNECT must not pass for the service's.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watch_headers);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    } else {
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(MAX_RESPONSE_BYTES));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.fresh_connection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    if (post_body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    // The header list dies with this call; leave the handle pointing at nothing.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    long status = 0;
    if (headers.complete && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return HttpResult::answered(HttpResponse{status, {}});
    }
    if (code != CURLE_OK) {
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return answer_too_large();
        return HttpResult::failed(failure_kind(code),
                                  error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpResult::answered(HttpResponse{status, sink.body.take()});
}

}  // namespace velnor
