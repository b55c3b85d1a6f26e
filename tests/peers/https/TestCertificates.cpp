/*
 * Builds a throwaway certificate set with OpenSSL for the test servers: a CA with a random name, a
 * server certificate it signs for localhost and both loopback addresses, and an unrelated
 * self-signed certificate, all written as PEM files into the given folder. create() writes the CA
 * files first because issue() reads the CA certificate and key back from them to sign each leaf,
 * so issue() can be called later for more leaves. Keys and certificates live in unique_ptrs with
 * OpenSSL free functions, and every failure throws runtime_error through check().
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testpeers {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// A new P-256 elliptic-curve key for each certificate.
Key newKey() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// The context names issuer and subject so values like "hash" and "keyid:always" can be worked out
// from their keys; X509_add_ext stores its own copy, so the local extension is freed.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`; signed by `issuerKey` as `issuer`, or self-signed when
// `issuer` is null.
Cert makeCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
              const std::vector<std::string>& altNames) {
    Cert c(X509_new());
    check(c != nullptr, "X509_new");
    // Version value 2 means X.509 v3, the version that carries extensions.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial positive when read as a signed integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Valid from an hour ago to 30 days ahead, so a small clock difference cannot make a new
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
    X509_set_pubkey(c.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tidecast tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Self-signed: the issuer name is the certificate's own subject.
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));

    addExtension(c.get(), signer, NID_subject_key_identifier, "hash");
    // Added after the subject key identifier, so for a self-signed certificate the authority key
    // identifier can be taken from the one just added.
    addExtension(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCA) {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(c.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!altNames.empty()) {
        std::string san;
        for (const auto& n : altNames) san += (san.empty() ? "" : ",") + n;
        addExtension(c.get(), signer, NID_subject_alt_name, san);
    }
    // Without an issuer key the certificate signs itself with its own key.
    check(X509_sign(c.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");
    return c;
}

// Opens `path`, hands it to `use` (which says whether it succeeded) and closes it.
template <class F>
void withFile(const std::string& path, const char* mode, const char* what, F&& use) {
    FILE* f = std::fopen(path.c_str(), mode);
    check(f != nullptr, what);
    bool ok = use(f);
    // The file is closed before the result is checked, so a failed write or read does not leave it
    // open.
    std::fclose(f);
    check(ok, what);
}

void writeCert(const std::string& path, X509* cert) {
    withFile(path, "w", "write certificate", [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    withFile(path, "w", "write key", [&](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

Key readKey(const std::string& path) {
    Key k;
    withFile(path, "r", "read CA key", [&](FILE* f) {
        k.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        return k != nullptr;
    });
    return k;
}

Cert readCert(const std::string& path) {
    Cert c;
    withFile(path, "r", "read CA certificate", [&](FILE* f) {
        c.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        return c != nullptr;
    });
    return c;
}

const std::vector<std::string> kLocalNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

}  // namespace

TestCertificates TestCertificates::create(const std::string& dir) {
    TestCertificates out;
    out.caFile = dir + "/test-ca.pem";
    out.caKeyFile = dir + "/test-ca-key.pem";
    out.selfSignedCertFile = dir + "/self-signed.pem";
    out.selfSignedKeyFile = dir + "/self-signed-key.pem";

    // A name of its own per CA: chain building looks issuers up by name, and two test CAs
    // with one name would hide each other.
    unsigned char id[6];
    RAND_bytes(id, sizeof id);
    char hex[2 * sizeof id + 1];
    // Six random bytes become twelve hex digits; each snprintf writes two digits and a terminator,
    // the last one at hex[12].
    for (size_t i = 0; i < sizeof id; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
    Key caKey = newKey();
    Cert ca = makeCert(std::string("Tidecast Test CA ") + hex, caKey.get(), nullptr, nullptr, true, {});
    writeCert(out.caFile, ca.get());
    writeKey(out.caKeyFile, caKey.get());

    // Writes server.pem and server-key.pem, signed by the CA just written.
    auto [cert, key] = out.issue(dir, "server", "localhost", kLocalNames);
    out.serverCertFile = cert;
    out.serverKeyFile = key;

    Key selfKey = newKey();
    // Same names as the server certificate but not signed by the CA, so a client trusting caFile
    // rejects it on trust, not on name.
    Cert self = makeCert("localhost", selfKey.get(), nullptr, nullptr, false, kLocalNames);
    writeCert(out.selfSignedCertFile, self.get());
    writeKey(out.selfSignedKeyFile, selfKey.get());
    return out;
}

// Reads the CA back from its files on each call and generates a new key for each leaf.
std::pair<std::string, std::string> TestCertificates::issue(const std::string& dir, const std::string& stem,
                                                            const std::string& commonName,
                                                            const std::vector<std::string>& altNames) const {
    Cert ca = readCert(caFile);
    Key caKey = readKey(caKeyFile);
    Key key = newKey();
    Cert cert = makeCert(commonName, key.get(), ca.get(), caKey.get(), false, altNames);
    // Files opened with "w", so issuing an existing stem again replaces its files.
    std::string certPath = dir + "/" + stem + ".pem";
    std::string keyPath = dir + "/" + stem + "-key.pem";
    writeCert(certPath, cert.get());
    writeKey(keyPath, key.get());
    return {certPath, keyPath};
}

}  // namespace testpeers
