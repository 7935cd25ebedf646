// A private CA and a server certificate for the development service, made
// with the OpenSSL C API. EC P-256 keeps handshakes cheap in benchmarks.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "common/file_replace.hpp"
#include "common/openssl.hpp"
#include "devservice/devservice.hpp"
#include "devservice/files.hpp"

namespace velnor::dev {
namespace {

namespace fs = std::filesystem;

using KeyPtr = openssl::Owned<EVP_PKEY>;
using CertPtr = openssl::Owned<X509>;
using BioPtr = openssl::Owned<BIO>;
using BignumPtr = openssl::Owned<BIGNUM>;
using ExtensionPtr = openssl::Owned<X509_EXTENSION>;

// Lifetimes and margins here are in seconds, the unit X509_gmtime_adj() and std::time_t arithmetic
// work in.
constexpr long DAY = 24 * 60 * 60;
constexpr long CA_LIFETIME = 10 * 365 * DAY;
constexpr long SERVER_LIFETIME = 397 * DAY;
// The margin both certificates must still have in ensure_pki(): with six days left one is
// replaced, with eight it is kept.
constexpr long RENEW_BEFORE = 7 * DAY;
constexpr const char* NAME_CONSTRAINTS =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255";

// Reports the oldest entry of this thread's OpenSSL error queue, the one nearest the root cause,
// and clears the rest so that a later failure cannot report it as its own.
[[noreturn]] void fail(const std::string& what) {
    std::string detail = "unknown OpenSSL error";
    if (unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail = text;
    }
    ERR_clear_error();
    throw std::runtime_error(what + ": " + detail);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("generating an EC key");
    return key;
}

// The context lets "hash" read the public key of cert and "keyid:always" the key identifier of
// issuer, so both must be in place before the call. X509_add_ext() stores a copy, which is why ext
// still frees its own.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("adding extension " + value);
}

void set_random_serial(X509* cert) {
    BignumPtr serial(BN_new());
    // At most 127 bits leave the sign bit of a 16-byte ASN.1 integer clear, so the serial stays
    // positive without an extra byte. Being random, it needs no counter kept between reissues.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)))
        fail("making a serial number");
}

void set_common_name(X509_NAME* name, const std::string& common_name) {
    auto text = reinterpret_cast<const unsigned char*>(common_name.c_str());
    // OpenSSL takes at most 64 characters for a CN, so a longer first DNS name ends in fail().
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0) != 1)
        fail("setting the common name");
}

// issuer null: self-issued.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long valid_from,
                  long valid_until) {
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("making a certificate");
    set_random_serial(cert.get());
    // Both times are offsets from now. A start of -DAY keeps the certificate valid for a client
    // whose clock runs up to a day behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until))
        fail("setting the validity");
    set_common_name(X509_get_subject_name(cert.get()), common_name);
    X509_NAME* issuer_name =
        issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
    if (X509_set_issuer_name(cert.get(), issuer_name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
        fail("setting issuer and key");
    // Still unsigned: the callers add their extensions first and then call sign().
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    // The signature covers the extensions too, so this has to be the last change to cert.
    // X509_sign() returns the signature's size, hence the test against zero.
    if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("signing the certificate");
}

std::string subject_alt_names(const PkiOptions& options) {
    std::string names;
    auto append = [&](const std::string& entry) {
        if (!names.empty()) names += ',';
        names += entry;
    };
    for (const auto& dns : options.dns_names) {
        // Only host name characters: the names go into OpenSSL's config syntax.
        if (dns.empty() ||
            dns.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-*") != std::string::npos)
            throw std::invalid_argument("not a DNS name: " + dns);
        append("DNS:" + dns);
    }
    for (const auto& ip : options.ip_addresses) {
        // Large enough for an IPv6 address. The parsed bytes are dropped, as only the verdict of
        // inet_pton() counts and the extension takes the text.
        unsigned char buffer[16];
        if (inet_pton(AF_INET, ip.c_str(), buffer) != 1 &&
            inet_pton(AF_INET6, ip.c_str(), buffer) != 1)
            throw std::invalid_argument("not an IP address: " + ip);
        append("IP:" + ip);
    }
    return names;
}

CertPtr make_ca_cert(EVP_PKEY* key) {
    CertPtr cert = make_cert(key, "Velnor development CA", nullptr, -DAY, CA_LIFETIME);
    // With pathlen:0 this CA can sign server certificates but no further CA below it.
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // A leaked CA key then signs for this machine's loopback names only.
    add_extension(cert.get(), cert.get(), NID_name_constraints, NAME_CONSTRAINTS);
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    sign(cert.get(), key);
    return cert;
}

CertPtr make_server_cert(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, const PkiOptions& options) {
    const std::string names = subject_alt_names(options);
    std::string common_name = "Velnor development service";
    if (!options.dns_names.empty())
        common_name = options.dns_names.front();
    else if (!options.ip_addresses.empty())
        common_name = options.ip_addresses.front();
    // An expired certificate runs from 30 days ago to yesterday, so it was valid once and fails on
    // its dates alone. A normal one runs from yesterday to 397 days ahead.
    const long from = options.expired ? -30 * DAY : -DAY;
    const long until = options.expired ? -DAY : SERVER_LIFETIME;
    CertPtr cert = make_cert(key, common_name, ca, from, until);
    add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca, NID_subject_key_identifier, "hash");
    // Copies the identifier that make_ca_cert() put into the CA, so a client can match the two.
    add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    if (!names.empty()) add_extension(cert.get(), ca, NID_subject_alt_name, names);
    sign(cert.get(), ca_key);
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied out before the caller's BioPtr frees it.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing a certificate");
    return bio_text(bio.get());
}

// No cipher and no passphrase are given, so the PEM text is unencrypted and the 0600 mode of its
// file is what guards it.
std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("writing a private key");
    return bio_text(bio.get());
}

void write_file(const fs::path& path, const std::string& content, mode_t mode) {
    replace_file(path, content, mode);
}

std::string read_file(const fs::path& path) {
    return read_whole_file(path);
}

CertPtr load_cert(const fs::path& path) {
    const std::string text = read_file(path);
    // The BIO reads from text without copying it. text is declared first and so outlives it.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) fail("reading " + path.string());
    return cert;
}

KeyPtr load_key(const fs::path& path) {
    const std::string text = read_file(path);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail("reading " + path.string());
    return key;
}

// Valid now and still for at least `margin` seconds.
bool valid_for(X509* cert, long margin) {
    // X509_cmp_time() returns 0 for a time it cannot read, which fails either comparison. With a
    // margin of 7 days, a certificate ending in 5 is refused.
    std::time_t later = std::time(nullptr) + margin;
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

PkiFiles files_in(const fs::path& dir) {
    return {dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
}

void write_server(const PkiFiles& files, X509* ca, EVP_PKEY* ca_key, const PkiOptions& options) {
    KeyPtr key = make_key();
    CertPtr cert = make_server_cert(key.get(), ca, ca_key, options);
    // Key first, then certificate. If the second write does not happen, the pair no longer
    // matches, and ensure_pki() notices that and issues a new one.
    write_file(files.server_key, key_pem(key.get()), 0600);
    write_file(files.server_cert, cert_pem(cert.get()), 0644);
}

}  // namespace

// Makes a new CA each time, so clients that trusted the previous ca.pem must be given the new one.
PkiFiles make_pki(const fs::path& dir, const PkiOptions& options) {
    prepare_state_dir(dir);
    const PkiFiles files = files_in(dir);
    KeyPtr ca_key = make_key();
    CertPtr ca = make_ca_cert(ca_key.get());
    write_file(files.ca_key, key_pem(ca_key.get()), 0600);
    write_file(files.ca_cert, cert_pem(ca.get()), 0644);
    write_server(files, ca.get(), ca_key.get(), options);
    return files;
}

// Keeps the CA, so clients that trust it need no change. Unlike ensure_pki() it throws when the CA
// cannot be loaded or its key does not match.
PkiFiles issue_server_cert(const fs::path& dir, const PkiOptions& options) {
    const PkiFiles files = files_in(dir);
    CertPtr ca = load_cert(files.ca_cert);
    KeyPtr ca_key = load_key(files.ca_key);
    if (X509_check_private_key(ca.get(), ca_key.get()) != 1)
        fail("the CA key does not match " + files.ca_cert.string());
    write_server(files, ca.get(), ca_key.get(), options);
    return files;
}

// Keeps as much as still works: a bad CA replaces everything, a bad server pair only itself. The
// names in the server certificate are not compared, so one issued with other names stays.
PkiFiles ensure_pki(const fs::path& dir) {
    const PkiFiles files = files_in(dir);
    CertPtr ca;
    KeyPtr ca_key;
    try {
        ca = load_cert(files.ca_cert);
        ca_key = load_key(files.ca_key);
    } catch (const std::exception&) {
        return make_pki(dir);
    }
    // A CA from before name constraints were added is replaced too.
    if (X509_check_private_key(ca.get(), ca_key.get()) != 1 || !valid_for(ca.get(), RENEW_BEFORE) ||
        X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1) < 0) {
        // Failed checks leave entries in the error queue, which fail() would otherwise report for
        // some later, unrelated error.
        ERR_clear_error();
        return make_pki(dir);
    }
    try {
        CertPtr server = load_cert(files.server_cert);
        KeyPtr server_key = load_key(files.server_key);
        // Verifying against the present CA's key catches a server certificate left over from an
        // earlier CA, which would still match its own key.
        KeyPtr ca_public(X509_get_pubkey(ca.get()));
        if (X509_check_private_key(server.get(), server_key.get()) == 1 &&
            X509_verify(server.get(), ca_public.get()) == 1 &&
            valid_for(server.get(), RENEW_BEFORE))
            return files;
    } catch (const std::exception&) {
    }
    ERR_clear_error();
    write_server(files, ca.get(), ca_key.get(), {});
    return files;
}

}  // namespace velnor::dev
