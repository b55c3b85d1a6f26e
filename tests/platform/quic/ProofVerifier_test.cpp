// Certificate chain checks: trusted roots, the name or address the leaf must carry, and the
// extra CA file.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/quic/ProofVerifier.h"

using platform::quic::VerifyServerCertificateChain;

namespace {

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
    };
    const Case cases[] = {
        {"DNS name", {server}, "localhost", certs.caFile, true, ""},
        {"IPv4 address", {server}, "127.0.0.1", certs.caFile, true, ""},
        {"IPv6 address", {server}, "::1", certs.caFile, true, ""},
        {"other name", {server}, "ingest.example.com", certs.caFile, false, "not trusted for ingest.example.com"},
        {"other address", {server}, "10.0.0.1", certs.caFile, false, "not trusted"},
        {"self-signed leaf", {untrusted}, "localhost", certs.caFile, false, "not trusted"},
        {"test CA not added", {server}, "localhost", "", false, "not trusted"},
        {"CA file missing", {server}, "localhost", dir.file("none.pem"), false, "cannot read the extra CA file"},
        {"CA file without a certificate", {server}, "localhost", certs.serverKeyFile, false, "extra CA file"},
        {"no chain", {}, "localhost", certs.caFile, false, "no certificate"},
        {"garbage", {"not a certificate"}, "localhost", certs.caFile, false, "malformed"},
        {"no name", {server}, "", certs.caFile, false, "no server name"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(VerifyServerCertificateChain(c.chain, c.host, c.caFile, &error), c.ok) << c.what;
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
