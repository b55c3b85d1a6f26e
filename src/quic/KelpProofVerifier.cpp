/*
 * Maps the boolean result of the platform chain check, run with the extra CA file and hostname, to
 * a synchronous QUIC success or failure, passing errorDetails through.
 */
#include "quic/KelpProofVerifier.h"

platform::quic::QuicAsyncStatus KelpProofVerifier::VerifyCertChain(const std::string& hostname,
                                                                   const std::vector<std::string>& certs,
                                                                   std::string* errorDetails) {
    return platform::quic::VerifyServerCertificateChain(certs, hostname, extraCaFile_, errorDetails)
               ? platform::quic::QuicAsyncStatus::QUIC_SUCCESS
               : platform::quic::QuicAsyncStatus::QUIC_FAILURE;
}
