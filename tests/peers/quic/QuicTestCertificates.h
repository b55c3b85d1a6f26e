#pragma once
// Certificates for the QUIC test peers, made at run time (in-process, with GnuTLS) into a folder
// the test owns:
//  - a test CA (ECDSA P-256, valid from an hour ago for 30 days);
//  - a server certificate for "localhost", 127.0.0.1 and ::1 signed by that CA;
//  - an untrusted certificate for the same names, self-signed, that no client trusts.
// A client trusts the CA by adding `caFile` as its extra CA file.
#include <string>

namespace testpeers {

struct QuicTestCertificates {
    std::string caFile;
    std::string caKeyFile;
    std::string serverCertFile;
    std::string serverKeyFile;
    std::string untrustedCertFile;
    std::string untrustedKeyFile;

    // Writes everything into `dir` (which must exist). Throws std::runtime_error on failure.
    static QuicTestCertificates create(const std::string& dir);
};

}  // namespace testpeers
