/*
 * Reads the certificates in a PEM text into a new X509_STORE, or returns null when none could be
 * added.
 */
#include "common/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace velnor::openssl {

Owned<X509_STORE> trust_store_from_pem(std::string_view pem) {
    Owned<X509_STORE> store(X509_STORE_new());
    // The BIO reads from pem's own memory without copying it.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!store || !bio) return nullptr;
    int added = 0;
    while (Owned<X509> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
    }
    ERR_clear_error();  // the loop ends on "no start line"
    if (added == 0) return nullptr;
    return store;
}

}  // namespace velnor::openssl
