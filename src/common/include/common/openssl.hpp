// OpenSSL objects owned by unique_ptr, and the compiled-in PEM trust
// anchors as a certificate store. One home for both, used by the HTTPS
// client, the panel's trust check, the development service and the tests.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

namespace velnor::openssl {

struct Free {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A store holding every certificate of the PEM text; empty when the text
// holds none. Leaves no error on OpenSSL's queue.
Owned<X509_STORE> trust_store_from_pem(std::string_view pem);

}  // namespace velnor::openssl
