/*
 * Gives a certificate error a second opinion: OpenSSL verifies the server's chain again, with the
 * PEM bundle as its trust store. Origin and bundle are checked before any certificate is parsed,
 * and the host is matched only once the chain holds. A failure at any step means no override.
 */
#include "trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/openssl.hpp"
#include "page_hook.hpp"

namespace velnor {
namespace {

using openssl::Owned;

Owned<X509> parse_der(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509>(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

bool names_host(X509* leaf, const std::string& host) {
    // -2: not an address, so a DNS name.
    const int as_address = X509_check_ip_asc(leaf, host.c_str(), 0);
    if (as_address != -2) return as_address == 1;
    return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

}  // namespace

bool chain_trusted_by(const std::vector<std::string>& der_chain, const std::string& ca_pem,
                      const std::string& host) {
    if (der_chain.empty() || host.empty()) return false;
    auto store = openssl::trust_store_from_pem(ca_pem);
    auto leaf = parse_der(der_chain.front());
    Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
    if (!store || !leaf || !intermediates) return false;
    // Entry 0 is the leaf; the rest only help to build a path and are not trust anchors
    // themselves.
    for (std::size_t i = 1; i < der_chain.size(); ++i) {
        auto cert = parse_der(der_chain[i]);
        if (!cert || !sk_X509_push(intermediates.get(), cert.get())) return false;
        cert.release();  // now owned by the stack
    }
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
        return false;
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    const bool verified = X509_verify_cert(context.get()) == 1;
    // A failed check leaves entries in this thread's error queue, where later OpenSSL code could
    // take them for its own.
    ERR_clear_error();
    return verified && names_host(leaf.get(), host);
}

bool may_override_certificate_error(const QUrl& url, const QUrl& server,
                                    const std::vector<std::string>& der_chain,
                                    const std::string& ca_pem) {
    if (ca_pem.empty() || !same_origin(url, server)) return false;
    return chain_trusted_by(der_chain, ca_pem, url.host().toStdString());
}

}  // namespace velnor
