// The window's trust rule for compiled-in anchors, against real certificates.
#include "trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/openssl.hpp"
#include "devservice/devservice.hpp"
#include "process.hpp"

namespace velnor {
namespace {

using testing::read_file;

// Tests chain_trusted_by and may_override_certificate_error with certificates that dev::make_pki
// writes into temporary directories. der_chain_of turns PEM text into the form both functions
// take, one DER string per certificate in the order of the text, and gives an empty list when the
// text holds none. The fixture prepares a server chain and its CA's PEM for each test, and the
// tests then vary the host name, the bundle, the chain or the origin.
std::vector<std::string> der_chain_of(const std::string& pem) {
    using openssl::Owned;
    std::vector<std::string> chain;
    const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (const Owned<X509> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        // Given a null output pointer, i2d_X509 allocates the buffer itself, so the bytes are
        // copied into the string and the buffer goes back through OPENSSL_free.
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert.get(), &der);
        chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
    }
    return chain;
}

class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        pki_ = dev::make_pki(dir_.path());
        server_ = der_chain_of(read_file(pki_.server_cert));
        ca_ = read_file(pki_.ca_cert);
        // An empty chain would let the rejection tests pass for the wrong reason, and cut.front()
        // would have nothing to refer to.
        ASSERT_EQ(server_.size(), 1u);
    }

    testing::TempDir dir_;
    dev::PkiFiles pki_;
    std::vector<std::string> server_;
    std::string ca_;
};

TEST_F(Trust, ChainFromTheBundleIsTrustedForTheNamesTheCertificateCarries) {
    EXPECT_TRUE(chain_trusted_by(server_, ca_, "localhost"));
    EXPECT_TRUE(chain_trusted_by(server_, ca_, "127.0.0.1"));
    EXPECT_FALSE(chain_trusted_by(server_, ca_, "example.org"));
    EXPECT_FALSE(chain_trusted_by(server_, ca_, "127.0.0.2"));
    EXPECT_FALSE(chain_trusted_by(server_, ca_, "::1"));
    EXPECT_FALSE(chain_trusted_by(server_, ca_, ""));
}

TEST_F(Trust, BundleWithSeveralCertificatesFindsTheRightOne) {
    testing::TempDir other_dir;
    const auto other = dev::make_pki(other_dir.path());
    // The foreign CA stands first in the joined PEM, so a search that stopped at the first
    // certificate would fail here.
    EXPECT_TRUE(chain_trusted_by(server_, read_file(other.ca_cert) + ca_, "localhost"));
}

TEST_F(Trust, AnythingElseIsRejected) {
    testing::TempDir other_dir;
    const auto other = dev::make_pki(other_dir.path());
    testing::TempDir expired_dir;
    const auto expired = dev::make_pki(expired_dir.path(), {.expired = true});

    EXPECT_FALSE(chain_trusted_by(server_, read_file(other.ca_cert), "localhost")) << "another CA";
    EXPECT_FALSE(chain_trusted_by(der_chain_of(read_file(expired.server_cert)),
                                  read_file(expired.ca_cert), "localhost"))
        << "an expired certificate";
    EXPECT_FALSE(chain_trusted_by(der_chain_of(ca_), ca_, "localhost"))
        << "the CA itself is no server certificate for localhost";
    EXPECT_FALSE(chain_trusted_by(server_, "", "localhost")) << "an empty bundle";
    EXPECT_FALSE(chain_trusted_by(server_, "not a certificate", "localhost"));
    EXPECT_FALSE(chain_trusted_by({}, ca_, "localhost"));
    EXPECT_FALSE(chain_trusted_by({"garbage"}, ca_, "localhost"));
    auto cut = server_;
    // Half of the DER is missing while its outer length still promises all of it, so the
    // certificate cannot be parsed.
    cut.front().resize(cut.front().size() / 2);
    EXPECT_FALSE(chain_trusted_by(cut, ca_, "localhost"));
}

TEST_F(Trust, CertificateErrorIsOverriddenOnlyForTheServicesOwnOrigin) {
    const QUrl server("https://localhost:18443");
    ASSERT_TRUE(chain_trusted_by(server_, ca_, "127.0.0.1")) << "the chain is good for both names";
    struct Case {
        const char* url;
        bool overridden;
    };
    // Only the first case keeps scheme, host and port of the server; its path plays no part. The
    // others change one of them: port 18444, another host, no port (443 for https), or wss.
    const Case cases[] = {
        {"https://localhost:18443/management", true},
        {"https://localhost:18444/management", false},
        {"https://127.0.0.1:18443/management", false},
        {"https://localhost/management", false},
        {"wss://localhost:18443/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(
            may_override_certificate_error(QUrl(QString::fromLatin1(c.url)), server, server_, ca_),
            c.overridden);
    }
    EXPECT_FALSE(
        may_override_certificate_error(QUrl("https://localhost:18443/"), server, server_, ""))
        << "a build without a bundle overrides nothing";
}

}  // namespace
}  // namespace velnor
