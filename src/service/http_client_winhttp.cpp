// The HTTPS transport on Windows: WinHTTP over the system's TLS, with the
// promises of the libcurl transport: verification always on, https only, no
// redirects followed, no cookies, bounded time and body size, one kept
// connection per client, and with compiled-in anchors those as the only trust.
#include <windows.h>
// After windows.h, which they build on.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "service/service.hpp"

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;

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

bool is_control_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw std::runtime_error("text that is not UTF-8");
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

// WinHTTP's own description of its error codes, else the system's.
std::string error_text(DWORD code) {
    char* message = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    DWORD length = 0;
    if (winhttp && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        length = FormatMessageA(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0,
                                reinterpret_cast<char*>(&message), 0, nullptr);
    }
    if (length == 0) {
        length =
            FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    }
    std::string text = length > 0 && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    while (!text.empty() && (is_control_character(text.back()) || text.back() == ' '))
        text.pop_back();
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
struct TrustCheck {
    const std::vector<Der>* anchors = nullptr;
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

std::string check_server_certificate(HINTERNET request, const std::vector<Der>& anchors) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
        !server) {
        return "the server's certificate cannot be read";
    }
    const CertificatePtr owned_server(server);
    const StoreHandle store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return "cannot hold the trust anchors";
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
        return "cannot build the server's certificate chain";
    }
    const ChainPtr owned_chain(chain);
    if (chain->cChain != 1 || chain->rgpChain[0]->cElement == 0)
        return "the server's certificate chain is not a simple one";
    if (const DWORD errors =
            chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
        errors != 0) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08lX", static_cast<unsigned long>(errors));
        return std::string("the server's certificate chain is not valid (trust errors ") + flags +
               ")";
    }
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    if (!is_anchor(anchors, simple.rgpElement[simple.cElement - 1]->pCertContext))
        return "the server's certificate does not lead to a trusted anchor";
    return {};
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
    auto* check = reinterpret_cast<TrustCheck*>(context);
    if (!check->anchors || check->refused) return;
    std::string reason = check_server_certificate(request, *check->anchors);
    if (reason.empty()) {
        check->accepted = true;
        return;
    }
    // Closing the handle cancels the send before any byte goes out (what
    // .NET's WinHttpHandler relies on). Wine 8 sends all the same; the
    // exchange still fails below, and its answer is never looked at.
    check->reason = std::move(reason);
    check->refused = true;
    WinHttpCloseHandle(request);
}

DWORD to_millis(Seconds duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<DWORD>(std::clamp<long long>(millis, 1, 0x7FFFFFFF));
}

struct Origin {
    std::wstring host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
};

// "https://host[:port]" or "https://[v6]:port"; anything else is refused,
// so nothing ever goes out in clear text.
std::optional<Origin> parse_origin(std::string_view server) {
    constexpr std::string_view scheme = "https://";
    if (server.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = server.substr(scheme.size());
    std::string_view host;
    std::string_view port;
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
    Origin origin;
    origin.host = widen(host);
    if (!port.empty() || rest.find(':') != std::string_view::npos) {
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return std::nullopt;
        origin.port = static_cast<INTERNET_PORT>(number);
    }
    return origin;
}

InternetHandle open_session() {
    InternetHandle session(WinHttpOpen(L"velnor-bridge", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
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

}  // namespace

struct HttpClient::Impl {
    std::optional<Origin> origin;    // none: the server is not an https origin
    std::vector<Der> trust_anchors;  // empty: Windows' own store
    InternetHandle session;
    InternetHandle connection;

    HttpResult perform(std::string_view path, const std::vector<std::string>& headers,
                       const std::string* post_body, Seconds timeout, bool fresh_connection);
};

// WinHTTP needs no process-wide set-up: each session is complete by itself.
void init_http() {}

HttpClient::HttpClient(const Settings& settings) : impl_(std::make_unique<Impl>()) {
    impl_->origin = parse_origin(settings.server);
    if (!settings.ca_pem.empty()) impl_->trust_anchors = parse_trust_anchors(settings.ca_pem);
    impl_->session = open_session();
    if (!impl_->session) throw std::runtime_error("cannot create an HTTPS client");
    if (impl_->origin) {
        impl_->connection.reset(WinHttpConnect(impl_->session.get(), impl_->origin->host.c_str(),
                                               impl_->origin->port, 0));
        if (!impl_->connection) throw std::runtime_error("cannot create an HTTPS client");
    }
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(std::string_view path, const std::vector<std::string>& headers,
                           Seconds timeout) {
    return impl_->perform(path, headers, nullptr, timeout, false);
}

HttpResult HttpClient::post_json(std::string_view path, const std::vector<std::string>& headers,
                                 const std::string& body, Seconds timeout, bool fresh_connection) {
    return impl_->perform(path, headers, &body, timeout, fresh_connection);
}

HttpResult HttpClient::Impl::perform(std::string_view path, const std::vector<std::string>& headers,
                                     const std::string* post_body, Seconds timeout,
                                     bool fresh_connection) {
    if (!origin)
        return HttpResult::failed(HttpOutcome::NotSent,
                                  "the server is not an https origin; nothing sent");
    // A control character would end the header early and start another
    // that nobody asked for; the text itself may be secret, so it is not named.
    std::wstring header_text;
    std::wstring object;
    try {
        for (const auto& header : headers) {
            if (std::any_of(header.begin(), header.end(), is_control_character)) {
                return HttpResult::failed(HttpOutcome::NotSent,
                                          "a request header holds a control character; not sent");
            }
            header_text += widen(header) + L"\r\n";
        }
        object = widen(path);
    } catch (const std::exception& e) {
        return HttpResult::failed(HttpOutcome::NotSent,
                                  std::string("request not sent: ") + e.what());
    }
    // A call that failed, named by what it did; otherwise: the kind when
    // WinHTTP's code names none.
    const auto fail = [](const char* what, HttpOutcome otherwise) {
        const DWORD code = GetLastError();
        return HttpResult::failed(failure_kind(code, otherwise),
                                  std::string(what) + ": " + error_text(code));
    };
    const auto not_set_up = [&fail](const char* what) { return fail(what, HttpOutcome::NotSent); };
    const auto broke_off = [&fail](const char* what) { return fail(what, HttpOutcome::Connect); };

    // An upload that must not go out twice gets a session of its own: WinHTTP
    // resends a request silently when a kept connection turns out closed.
    InternetHandle own_session;
    InternetHandle own_connection;
    HINTERNET connect_handle = connection.get();
    if (fresh_connection) {
        own_session = open_session();
        if (!own_session) return not_set_up("cannot open a connection");
        own_connection.reset(
            WinHttpConnect(own_session.get(), origin->host.c_str(), origin->port, 0));
        if (!own_connection) return not_set_up("cannot open a connection");
        connect_handle = own_connection.get();
    }

    InternetHandle request(WinHttpOpenRequest(connect_handle, post_body ? L"POST" : L"GET",
                                              object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return not_set_up("cannot create the request");

    const DWORD millis = to_millis(timeout);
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
    if (!trust_anchors.empty()) {
        check.anchors = &trust_anchors;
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

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    const BOOL sent = WinHttpSendRequest(
        request.get(), header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
        static_cast<DWORD>(header_text.size()),
        post_body ? const_cast<char*>(post_body->data()) : WINHTTP_NO_REQUEST_DATA,
        post_body ? static_cast<DWORD>(post_body->size()) : 0,
        post_body ? static_cast<DWORD>(post_body->size()) : 0, 0);
    if (check.refused) {
        request.release();  // the check closed it
        return HttpResult::failed(HttpOutcome::Tls, "certificate not trusted: " + check.reason);
    }
    if (!sent) return broke_off("cannot send the request");
    // Fail closed: an answer over a connection the check never saw is not trusted.
    if (check.anchors && !check.accepted) {
        return HttpResult::failed(
            HttpOutcome::Tls, "certificate not trusted: the server's certificate was not checked");
    }
    const DWORD answer_wait = to_millis(deadline - Clock::now());
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     const_cast<DWORD*>(&answer_wait), sizeof answer_wait);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return broke_off("no answer");

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return broke_off("no status in the answer");

    std::string body;
    for (;;) {
        // The whole exchange is bounded, not only each wait for data.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return HttpResult::failed(HttpOutcome::Timeout, "the answer took longer than " +
                                                                std::to_string(millis) + " ms");
        }
        const DWORD wait = to_millis(left);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&wait),
                         sizeof wait);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available))
            return broke_off("answer cut short");
        if (available == 0) break;
        if (body.size() + available > MAX_RESPONSE_BYTES)
            return HttpResult::failed(HttpOutcome::TooLarge, "response larger than 1 MiB");
        const size_t before = body.size();
        body.resize(before + available);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), body.data() + before, available, &got))
            return broke_off("answer cut short");
        body.resize(before + got);
        if (got == 0) break;
    }
    return HttpResult::answered(HttpResponse{static_cast<long>(status), std::move(body)});
}

}  // namespace velnor
