// The HTTPS transport on Windows: WinHTTP over the system's TLS, with the
// promises of the libcurl transport: verification always on, no redirects
// followed, no cookies, one kept connection per client, and with
// compiled-in anchors those as the only trust.
#include <windows.h>
// After windows.h, which they build on.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "common/outcome.hpp"
#include "common/system_message_win32.hpp"
#include "common/utf16_win32.hpp"
#include "http_transport.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"
#include "winhttp_proxy_win32.hpp"

namespace velnor {
namespace {

struct InternetCloser {
    void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
    void operator()(HCERTSTORE store) const noexcept { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
    void operator()(PCCERT_CONTEXT certificate) const noexcept {
        CertFreeCertificateContext(certificate);
    }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

using Der = std::vector<BYTE>;

std::wstring widen_checked(std::string_view text) {
    std::optional<std::wstring> wide = widen(text);
    if (!wide) throw std::runtime_error("text that is not UTF-8");
    return std::move(*wide);
}

// WinHTTP's own description of its error codes, else the system's.
std::string error_text(DWORD code) {
    HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    std::string text;
    if (winhttp && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
        text = system_message(code, winhttp);
    if (text.empty()) text = system_message(code);
    const std::string code_text = "WinHTTP error " + std::to_string(code);
    return text.empty() ? code_text : text + " (" + code_text + ")";
}

// The kind of a failed call, from WinHTTP's code for it; before the request
// went out, a failure that is none of these is one of setting it up.
HttpOutcome failure_kind(DWORD code, HttpOutcome otherwise) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // the socket's own code, as Wine's WinHTTP passes it on
            return HttpOutcome::Timeout;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return HttpOutcome::Tls;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case WSAECONNREFUSED:
        case WSAECONNRESET:
            return HttpOutcome::Connect;
        default:
            return otherwise;
    }
}

// The compiled-in anchors as DER, parsed once per client.
std::vector<Der> parse_trust_anchors(const std::string& pem) {
    static constexpr std::string_view END = "-----END CERTIFICATE-----";
    std::vector<Der> anchors;
    size_t at = 0;
    while ((at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        const size_t end = pem.find(END, at);
        if (end == std::string::npos) break;
        const size_t stop = end + END.size();
        DWORD size = 0;
        const auto* text = pem.data() + at;
        const auto length = static_cast<DWORD>(stop - at);
        if (CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                 nullptr) &&
            size > 0) {
            Der der(size);
            if (CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                     nullptr, nullptr)) {
                der.resize(size);
                anchors.push_back(std::move(der));
            }
        }
        at = stop;
    }
    if (anchors.empty()) throw std::runtime_error("the trust anchors hold no certificate");
    return anchors;
}

// With compiled-in anchors WinHTTP is told to accept an unknown root, and
// this check, run when the connection is up and before any byte of the
// request is sent, accepts only a chain that ends in one of the anchors with
// nothing else wrong. WinHTTP's own checks (host name, dates) still run.
// The request handle is closed once, by whichever comes first of the
// certificate check's refusal, a cancel from another thread, and the end of
// the exchange.
class RequestHandle {
  public:
    explicit RequestHandle(HINTERNET handle) : handle_(handle) {}
    ~RequestHandle() { close(); }
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Also from another thread: ends a call on it that is under way, which
    // WinHTTP documents as the way to abort a synchronous request.
    void close() noexcept {
        if (handle_ && !closed_.exchange(true)) WinHttpCloseHandle(handle_);
    }

  private:
    HINTERNET handle_;
    std::atomic<bool> closed_{false};
};

struct TrustCheck {
    const std::vector<Der>* anchors = nullptr;
    RequestHandle* request = nullptr;
    bool accepted = false;  // the check ran and found the chain good
    bool refused = false;   // the request handle was closed by the check
    std::string reason;
};

bool is_anchor(const std::vector<Der>& anchors, PCCERT_CONTEXT certificate) {
    return std::any_of(anchors.begin(), anchors.end(), [&](const Der& anchor) {
        return anchor.size() == certificate->cbCertEncoded &&
               std::equal(anchor.begin(), anchor.end(), certificate->pbCertEncoded);
    });
}

Outcome check_server_certificate(HINTERNET request, const std::vector<Der>& anchors) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
        !server) {
        return Outcome::failed("the server's certificate cannot be read");
    }
    const CertificatePtr owned_server(server);
    const StoreHandle store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return Outcome::failed("cannot hold the trust anchors");
    for (const Der& anchor : anchors) {
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, anchor.data(),
                                         static_cast<DWORD>(anchor.size()), CERT_STORE_ADD_ALWAYS,
                                         nullptr);
    }
    // In the additional store the anchors are only candidates for the
    // chain's top; whether that top is one of them is checked below.
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, store.get(), &parameters, 0, nullptr,
                                 &chain) ||
        !chain) {
        return Outcome::failed("cannot build the server's certificate chain");
    }
    const ChainPtr owned_chain(chain);
    if (chain->cChain != 1 || chain->rgpChain[0]->cElement == 0)
        return Outcome::failed("the server's certificate chain is not a simple one");
    if (const DWORD errors =
            chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
        errors != 0) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08lX", static_cast<unsigned long>(errors));
        return Outcome::failed(
            std::string("the server's certificate chain is not valid (trust errors ") + flags +
            ")");
    }
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    if (!is_anchor(anchors, simple.rgpElement[simple.cElement - 1]->pCertContext))
        return Outcome::failed("the server's certificate does not lead to a trusted anchor");
    return Outcome::done();
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
    auto* check = reinterpret_cast<TrustCheck*>(context);
    if (!check->anchors || check->refused) return;
    const Outcome verdict = check_server_certificate(request, *check->anchors);
    if (verdict.ok()) {
        check->accepted = true;
        return;
    }
    // Closing the handle in this callback cancels the send before any byte
    // goes out, as WinHTTP documents for it. Should a WinHTTP send all the
    // same, the exchange still fails below, and its answer is never looked at.
    check->reason = verdict.reason();
    check->refused = true;
    check->request->close();
}

// Everything a session of this client is opened with, the way to the
// service the user's proxy settings give included; an upload that must not
// go out twice opens one of its own the same way. proxy: the proxy it goes
// through, when one is known.
InternetHandle open_session(const std::wstring& origin, std::wstring& proxy) {
    ProxiedSession opened = open_user_session(L"velnor-bridge", origin);
    InternetHandle session(opened.session);
    proxy = std::move(opened.proxy);
    if (!session) return session;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
        // Systems without TLS 1.3 in WinHTTP refuse the pair.
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);
    }
    return session;
}

class WinHttpTransport final : public HttpTransport {
  public:
    WinHttpTransport(const HttpsOrigin& origin, const TrustAnchors& anchors);
    HttpResult send(const HttpRequest& request) override;

  private:
    std::wstring origin_;
    std::wstring host_;
    INTERNET_PORT port_;
    std::wstring proxy_;              // the one the kept session goes through, when known
    std::vector<Der> trust_anchors_;  // empty: Windows' own store
    InternetHandle session_;
    InternetHandle connection_;
};

}  // namespace

// WinHTTP needs no process-wide set-up: each session is complete by itself.
void init_http() {}

std::unique_ptr<HttpTransport> open_transport(const HttpsOrigin& origin,
                                              const TrustAnchors& anchors) {
    return std::make_unique<WinHttpTransport>(origin, anchors);
}

WinHttpTransport::WinHttpTransport(const HttpsOrigin& origin, const TrustAnchors& anchors)
    : origin_(widen_checked(origin.text)), host_(widen_checked(origin.host)), port_(origin.port) {
    if (!anchors.empty()) trust_anchors_ = parse_trust_anchors(anchors);
    session_ = open_session(origin_, proxy_);
    if (!session_) throw std::runtime_error("cannot create an HTTPS client");
    connection_.reset(WinHttpConnect(session_.get(), host_.c_str(), port_, 0));
    if (!connection_) throw std::runtime_error("cannot create an HTTPS client");
}

HttpResult WinHttpTransport::send(const HttpRequest& request_to_send) {
    const std::string* post_body = request_to_send.body;
    const Deadline& deadline = request_to_send.deadline;
    std::wstring header_text;
    std::wstring object;
    try {
        for (const auto& header : request_to_send.headers)
            header_text += widen_checked(header) + L"\r\n";
        object = widen_checked(request_to_send.path);
    } catch (const std::exception& e) {
        return HttpResult::failed(HttpOutcome::NotSent,
                                  std::string("request not sent: ") + e.what());
    }
    // An upload that must not go out twice gets a session of its own: WinHTTP
    // resends a request silently when a kept connection turns out closed.
    InternetHandle own_session;
    InternetHandle own_connection;
    HINTERNET connect_handle = connection_.get();
    std::wstring proxy = proxy_;
    // A call that failed, named by what it did and the proxy it went
    // through; otherwise: the kind when WinHTTP's code names none.
    CancelSignal& cancel = request_to_send.cancel;
    const auto fail = [&proxy, &cancel](const char* what, HttpOutcome otherwise) {
        const DWORD code = GetLastError();
        if (cancel.cancelled()) return exchange_cancelled();
        std::string text = std::string(what) + ": " + error_text(code);
        if (!proxy.empty()) text += " (through the proxy " + narrow(proxy) + ")";
        return HttpResult::failed(failure_kind(code, otherwise), text);
    };
    const auto not_set_up = [&fail](const char* what) { return fail(what, HttpOutcome::NotSent); };
    const auto broke_off = [&fail](const char* what) { return fail(what, HttpOutcome::Connect); };

    if (request_to_send.fresh_connection) {
        own_session = open_session(origin_, proxy);
        if (!own_session) return not_set_up("cannot open a connection");
        own_connection.reset(WinHttpConnect(own_session.get(), host_.c_str(), port_, 0));
        if (!own_connection) return not_set_up("cannot open a connection");
        connect_handle = own_connection.get();
    }

    RequestHandle request(WinHttpOpenRequest(connect_handle, post_body ? L"POST" : L"GET",
                                             object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return not_set_up("cannot create the request");
    // A cancel closes the handle, which ends the call under way on it; every
    // call after fails at once on the closed handle, and fail() names it
    // cancelled.
    const CancelSignal::Watch watch(cancel, [&request] { request.close(); });
    if (!watch) return exchange_cancelled();

    const auto millis = static_cast<DWORD>(deadline.left_ms());
    if (!WinHttpSetTimeouts(request.get(), static_cast<int>(millis), static_cast<int>(millis),
                            static_cast<int>(millis), static_cast<int>(millis)))
        return not_set_up("cannot set the time-outs");
    // The wait for the answer's headers has a time-out of its own.
    DWORD response_wait = millis;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                          sizeof response_wait))
        return not_set_up("cannot set the time-outs");
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never the user's credentials
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects,
                          sizeof redirects) ||
        !WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                          sizeof features) ||
        !WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon))
        return not_set_up("cannot configure the request");

    TrustCheck check;
    check.request = &request;
    if (!trust_anchors_.empty()) {
        check.anchors = &trust_anchors_;
        DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security,
                              sizeof security) ||
            !WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                              sizeof context) ||
            WinHttpSetStatusCallback(request.get(), on_status,
                                     WINHTTP_CALLBACK_STATUS_SENDING_REQUEST,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return not_set_up("cannot set up the certificate check");
    }

    const BOOL sent = WinHttpSendRequest(
        request.get(), header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
        static_cast<DWORD>(header_text.size()),
        post_body ? const_cast<char*>(post_body->data()) : WINHTTP_NO_REQUEST_DATA,
        post_body ? static_cast<DWORD>(post_body->size()) : 0,
        post_body ? static_cast<DWORD>(post_body->size()) : 0, 0);
    if (check.refused)
        return HttpResult::failed(HttpOutcome::Tls, "certificate not trusted: " + check.reason);
    if (!sent) return broke_off("cannot send the request");
    // Fail closed: an answer over a connection the check never saw is not trusted.
    if (check.anchors && !check.accepted) {
        return HttpResult::failed(
            HttpOutcome::Tls, "certificate not trusted: the server's certificate was not checked");
    }
    const auto answer_wait = static_cast<DWORD>(deadline.left_ms());
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     const_cast<DWORD*>(&answer_wait), sizeof answer_wait);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return broke_off("no answer");

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return broke_off("no status in the answer");
    // Its body stays unread; closing the request drops it with the connection.
    if (request_to_send.status_only)
        return HttpResult::answered(HttpResponse{static_cast<long>(status), {}});

    ResponseBody body;
    std::string chunk;
    for (;;) {
        // The whole exchange is bounded, not only each wait for data.
        if (deadline.passed()) return exchange_timed_out(deadline);
        const auto wait = static_cast<DWORD>(deadline.left_ms());
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&wait),
                         sizeof wait);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available))
            return broke_off("answer cut short");
        if (available == 0) break;
        // Nothing is read that would take the body over the cap.
        if (!body.fits(available)) return answer_too_large();
        chunk.resize(available);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), available, &got))
            return broke_off("answer cut short");
        if (got == 0) break;
        if (!body.append(chunk.data(), got)) return answer_too_large();
    }
    if (cancel.cancelled()) return exchange_cancelled();
    return HttpResult::answered(HttpResponse{static_cast<long>(status), body.take()});
}

}  // namespace velnor
