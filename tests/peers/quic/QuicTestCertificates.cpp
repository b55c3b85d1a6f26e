/*
 * Generates a small certificate set with GnuTLS and writes it as PEM files. create() makes a
 * self-signed CA, a server certificate signed by that CA, and a second, self-signed certificate
 * for the same names with its own key. Key and Cert hold GnuTLS handles and free them on scope
 * exit. check() turns any negative GnuTLS return into std::runtime_error, so a failure at any step
 * throws, and files written before that step remain.
 */
#include "QuicTestCertificates.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

#include "TestSupport.h"

namespace testpeers {

namespace {

// Made in-process with GnuTLS: a fork of the openssl command per file costs more than the
// tests that use them.
void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string("test certificate: ") + what + ": " + gnutls_strerror(rv));
}

struct Key {
    gnutls_x509_privkey_t key = nullptr;
    Key() {
        check(gnutls_x509_privkey_init(&key), "key");
        // Each Key is a fresh ECDSA key on P-256; GNUTLS_CURVE_TO_BITS encodes the curve in the
        // bits argument as GnuTLS expects.
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "key generation");
    }
    ~Key() { gnutls_x509_privkey_deinit(key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

struct Cert {
    gnutls_x509_crt_t crt = nullptr;
    Cert(const Key& key, const std::string& dn) {
        check(gnutls_x509_crt_init(&crt), "certificate");
        check(gnutls_x509_crt_set_version(crt, 3), "version");
        unsigned char serial[8];
        gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
        // Eight random bytes with the top bit cleared, so the serial, read as a DER integer, is
        // positive.
        serial[0] &= 0x7f;
        check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
        time_t now = std::time(nullptr);
        // Backdating by an hour keeps the certificate valid for a verifier whose clock lags by up
        // to that much; it expires 30 days ahead.
        check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
        check(gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600), "expiration");
        const char* err = nullptr;
        check(gnutls_x509_crt_set_dn(crt, dn.c_str(), &err), "name");
        check(gnutls_x509_crt_set_key(crt, key.key), "public key");
        unsigned char id[64];
        size_t idLen = sizeof id;
        // The subject key id is the SHA-1 key id of the public key. It is set before signing, so
        // the signature covers it.
        check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, &idLen), "key id");
        check(gnutls_x509_crt_set_subject_key_id(crt, id, idLen), "subject key id");
    }
    ~Cert() { gnutls_x509_crt_deinit(crt); }
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    void serverNames() {
        check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
        check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
        check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
        check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "name");
        unsigned char v4[4], v6[16];
        inet_pton(AF_INET, "127.0.0.1", v4);
        inet_pton(AF_INET6, "::1", v6);
        check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v4, 4, GNUTLS_FSAN_APPEND), "address");
        check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v6, 16, GNUTLS_FSAN_APPEND), "address");
    }
    void sign(const Cert& issuer, const Key& issuerKey) {
        // Passing the certificate itself and its own key as issuer makes it self-signed, as done
        // for the CA and the untrusted certificate.
        check(gnutls_x509_crt_sign2(crt, issuer.crt, issuerKey.key, GNUTLS_DIG_SHA256, 0), "signature");
    }
    void write(const std::string& path) const {
        gnutls_datum_t out{};
        check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export");
        // export2 allocates the PEM buffer, which is freed with gnutls_free after it is copied
        // into the file.
        testsupport::writeFile(path, std::string(reinterpret_cast<const char*>(out.data), out.size));
        gnutls_free(out.data);
    }
};

void writeKey(const Key& key, const std::string& path) {
    gnutls_datum_t out{};
    check(gnutls_x509_privkey_export2(key.key, GNUTLS_X509_FMT_PEM, &out), "key export");
    testsupport::writeFile(path, std::string(reinterpret_cast<const char*>(out.data), out.size));
    gnutls_free(out.data);
}

}  // namespace

QuicTestCertificates QuicTestCertificates::create(const std::string& dir) {
    QuicTestCertificates c;
    c.caFile = dir + "/quic-ca.pem";
    c.caKeyFile = dir + "/quic-ca-key.pem";
    c.serverCertFile = dir + "/quic-server.pem";
    c.serverKeyFile = dir + "/quic-server-key.pem";
    c.untrustedCertFile = dir + "/quic-untrusted.pem";
    c.untrustedKeyFile = dir + "/quic-untrusted-key.pem";

    Key caKey;
    Cert ca(caKey, "CN=Tidecast QUIC Test CA");
    // The CA flag and cert-signing usage are set before sign(), so the self-signature covers them.
    check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "CA constraints");
    check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "CA usage");
    ca.sign(ca, caKey);
    ca.write(c.caFile);
    writeKey(caKey, c.caKeyFile);

    Key serverKey;
    Cert server(serverKey, "CN=localhost");
    server.serverNames();
    server.sign(ca, caKey);
    server.write(c.serverCertFile);
    writeKey(serverKey, c.serverKeyFile);

    Key otherKey;
    // Same subject and alternative names as the server certificate, but a different key and
    // self-signed, so a client that trusts only the CA rejects it on trust alone.
    Cert untrusted(otherKey, "CN=localhost");
    untrusted.serverNames();
    untrusted.sign(untrusted, otherKey);
    untrusted.write(c.untrustedCertFile);
    writeKey(otherKey, c.untrustedKeyFile);
    return c;
}

}  // namespace testpeers
