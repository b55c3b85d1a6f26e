#pragma once
// The session's proof verifier: the chain must lead to a root of the system trust store or of
// the extra CA file, and the leaf must be valid now, for TLS servers, and for the server name.
#include <string>

#include "platform/quic/ProofVerifier.h"

class KelpProofVerifier : public platform::quic::ProofVerifier {
public:
    explicit KelpProofVerifier(std::string extraCaFile) : extraCaFile_(std::move(extraCaFile)) {}
    platform::quic::QuicAsyncStatus VerifyCertChain(const std::string& hostname,
                                                    const std::vector<std::string>& certs,
                                                    std::string* errorDetails) override;

private:
    std::string extraCaFile_;
};
