// Certificate chain checks: trusted roots, the name or address the leaf must carry, the
// extra CA file, and when the system's roots are loaded.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>

#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/quic/ProofVerifier.h"

using platform::quic::VerifyServerCertificateChain;

namespace {

// Counts the loads of the system's roots (taken from GnuTLS's system store as usual) while it
// lives; at the end the system store is the source again.
class CountedSystemRoots {
public:
    CountedSystemRoots() { restart(); }
    ~CountedSystemRoots() { platform::quic::SetSystemTrustSourceForTesting(nullptr); }
    // Forgets the roots loaded so far and counts from 0.
    void restart() {
        loads_ = 0;
        platform::quic::SetSystemTrustSourceForTesting([this](gnutls_x509_trust_list_st* list) {
            ++loads_;
            return gnutls_x509_trust_list_add_system_trust(list, 0, 0);
        });
    }
    int loads() const { return loads_; }

private:
    std::atomic<int> loads_{0};
};

std::string derOf(const std::string& pemFile) {
    std::string pem = testsupport::readFile(pemFile);
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    EXPECT_EQ(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM), 0);
    gnutls_datum_t out{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
    std::string der(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    return der;
}

TEST(ProofVerifierTest, ChainMustBeTrustedAndNameTheServer) {
    testsupport::TempDir dir("tidecast-quic");
    auto certs = testpeers::TestCertificates::create(dir.path());
    const std::string server = derOf(certs.serverCertFile);
    const std::string untrusted = derOf(certs.selfSignedCertFile);
    struct Case {
        const char* what;
        std::vector<std::string> chain;
        std::string host;
        std::string caFile;
        bool ok;
        const char* errorHas;
        bool systemRoots;  // the check needs the system's roots
    };
    const Case cases[] = {
        {"DNS name", {server}, "localhost", certs.caFile, true, "", false},
        {"IPv4 address", {server}, "127.0.0.1", certs.caFile, true, "", false},
        {"IPv6 address", {server}, "::1", certs.caFile, true, "", false},
        {"other name", {server}, "ingest.example.com", certs.caFile, false, "not trusted for ingest.", false},
        {"other address", {server}, "10.0.0.1", certs.caFile, false, "not trusted", false},
        {"self-signed leaf", {untrusted}, "localhost", certs.caFile, false, "not trusted", true},
        {"test CA not added", {server}, "localhost", "", false, "not trusted", true},
        {"CA file missing", {server}, "localhost", dir.file("none.pem"), false, "cannot read the extra CA file", false},
        {"CA file without a certificate", {server}, "localhost", certs.serverKeyFile, false, "extra CA file", false},
        {"no chain", {}, "localhost", certs.caFile, false, "no certificate", false},
        {"garbage", {"not a certificate"}, "localhost", certs.caFile, false, "malformed", false},
        {"no name", {server}, "", certs.caFile, false, "no server name", false},
    };
    CountedSystemRoots roots;
    for (const Case& c : cases) {
        roots.restart();
        std::string error;
        EXPECT_EQ(VerifyServerCertificateChain(c.chain, c.host, c.caFile, &error), c.ok) << c.what;
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(roots.loads(), c.systemRoots ? 1 : 0) << c.what;
    }
}

// The system's roots are loaded once per process, whatever extra CA the checks name: loading
// them costs seconds on a loaded machine, inside a handshake.
TEST(ProofVerifierTest, SystemRootsAreLoadedOncePerProcess) {
    testsupport::TempDir firstDir("tidecast-quic"), secondDir("tidecast-quic");
    auto first = testpeers::TestCertificates::create(firstDir.path());
    auto second = testpeers::TestCertificates::create(secondDir.path());
    CountedSystemRoots roots;
    for (const auto* certs : {&first, &second, &first}) {
        std::string error;
        EXPECT_FALSE(
            VerifyServerCertificateChain({derOf(certs->selfSignedCertFile)}, "localhost", certs->caFile, &error));
        EXPECT_TRUE(VerifyServerCertificateChain({derOf(certs->serverCertFile)}, "localhost", certs->caFile, &error))
            << error;
    }
    EXPECT_EQ(roots.loads(), 1);
}

}  // namespace
