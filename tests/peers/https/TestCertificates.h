#pragma once
// Certificates made at run time for TLS test peers, written as PEM files into a folder:
//  - a test CA (ECDSA P-256, valid from an hour ago for 30 days);
//  - a server certificate for "localhost", 127.0.0.1 and ::1, signed by that CA;
//  - a self-signed certificate for the same names, signed by no CA a client trusts.
// Clients trust the CA by adding `caFile` as their extra CA file; the server side loads the
// certificate and key pair of the case it plays. Files work with OpenSSL and GnuTLS alike.
#include <string>
#include <vector>

namespace testpeers {

struct TestCertificates {
    std::string caFile;              // CA certificate (PEM)
    std::string caKeyFile;           // CA private key (PEM), to sign more certificates
    std::string serverCertFile;      // signed by the CA
    std::string serverKeyFile;
    std::string selfSignedCertFile;  // not signed by the CA
    std::string selfSignedKeyFile;

    // Makes all of them in `dir` (which must exist). Throws std::runtime_error on failure.
    static TestCertificates create(const std::string& dir);

    // Another certificate signed by the CA for the given names ("DNS:host" or "IP:addr"
    // entries), written to `<dir>/<stem>.pem` and `<dir>/<stem>-key.pem`; returns the two paths.
    std::pair<std::string, std::string> issue(const std::string& dir, const std::string& stem,
                                              const std::string& commonName,
                                              const std::vector<std::string>& altNames) const;
};

}  // namespace testpeers
