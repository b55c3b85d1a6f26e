#pragma once
// Checking the server's certificate chain during the TLS handshake. The TLS 1.3
// CertificateVerify signature itself (the server proving it holds the leaf's key) is checked
// by GnuTLS; a ProofVerifier decides whether the chain is one to trust for the name.
#include <functional>
#include <string>
#include <vector>

struct gnutls_x509_trust_list_st;

namespace platform::quic {

enum class QuicAsyncStatus { QUIC_SUCCESS, QUIC_FAILURE };

class ProofVerifier {
public:
    virtual ~ProofVerifier() = default;
    // `certs` are DER certificates, leaf first, as the server sent them. Answers at once;
    // on failure `errorDetails` says why.
    virtual QuicAsyncStatus VerifyCertChain(const std::string& hostname, const std::vector<std::string>& certs,
                                            std::string* errorDetails) = 0;
};

// True when `path` can be read and holds at least one PEM certificate that parses, so it can
// serve as an extra CA file; otherwise `error` says which of the two it is not.
bool CheckExtraCaFile(const std::string& path, std::string* error);

// True when the DER chain (leaf first) leads to a root the system trusts or a root in
// `extraCaFile` (PEM; empty for none), the leaf is valid now, is meant for TLS servers and
// names `hostname` (a DNS name, or an IPv4/IPv6 literal matched against the IP entries).
// An extra CA file that cannot be read fails every check rather than being skipped.
// The extra CA file is tried first; the system's roots are loaded (once per process) only
// for a chain it does not lead to.
bool VerifyServerCertificateChain(const std::vector<std::string>& certs, const std::string& hostname,
                                  const std::string& extraCaFile, std::string* error);

// How the system's roots get into a trust list: GnuTLS's system store unless a test sets
// another source (empty: the system store again). Setting it forgets the roots loaded so far,
// so the next check that needs them loads them from the new source. Returns what
// gnutls_x509_trust_list_add_system_trust returns.
using SystemTrustSource = std::function<int(gnutls_x509_trust_list_st*)>;
void SetSystemTrustSourceForTesting(SystemTrustSource source);

}  // namespace platform::quic
