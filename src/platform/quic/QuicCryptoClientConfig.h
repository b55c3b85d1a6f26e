#pragma once
// Client-side crypto configuration of one session: the proof verifier it owns and the
// application protocol it offers. Nothing from an earlier connection (tickets, tokens) is
// kept here, so every connection makes a full handshake.
#include <memory>
#include <string>

#include "platform/quic/ProofVerifier.h"

namespace platform::quic {

class QuicCryptoClientConfig {
public:
    QuicCryptoClientConfig(std::unique_ptr<ProofVerifier> verifier, std::string alpn)
        : verifier_(std::move(verifier)), alpn_(std::move(alpn)) {}
    ProofVerifier* proof_verifier() const { return verifier_.get(); }
    const std::string& alpn() const { return alpn_; }

private:
    std::unique_ptr<ProofVerifier> verifier_;
    std::string alpn_;
};

}  // namespace platform::quic
