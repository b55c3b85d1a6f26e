#pragma once
// The client's TLS 1.3 handshake for one connection: a GnuTLS session bound to the
// connection's ngtcp2 state, offering the configured application protocol, sending the
// server name (when it is a name, not an address), and handing the server's certificate
// chain to the configuration's proof verifier. A chain the verifier refuses fails the
// handshake with QUIC_PROOF_INVALID; a server that does not select our protocol fails it
// with QUIC_HANDSHAKE_FAILED.
#include <string>

#include "platform/quic/QuicCryptoClientConfig.h"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace platform::quic {

class QuicConnection;

class QuicCryptoClientStream {
public:
    // `serverName` is what the certificate must be valid for. The config must outlive this.
    QuicCryptoClientStream(std::string serverName, QuicConnection* connection, QuicCryptoClientConfig* config);
    ~QuicCryptoClientStream();
    QuicCryptoClientStream(const QuicCryptoClientStream&) = delete;
    QuicCryptoClientStream& operator=(const QuicCryptoClientStream&) = delete;

    // Creates the TLS session and sends the first flight (the ClientHello). False when the
    // TLS session cannot be set up.
    bool CryptoConnect();
    bool encryption_established() const;
    bool handshake_confirmed() const;
    // The TLS handshake has finished; checks the negotiated protocol.
    bool OnHandshakeCompleted();

    const std::string& server_name() const { return serverName_; }

private:
    static int VerifyPeer(gnutls_session_int* session);

    std::string serverName_;
    QuicConnection* connection_;
    QuicCryptoClientConfig* config_;
    gnutls_session_int* session_ = nullptr;
    gnutls_certificate_credentials_st* credentials_ = nullptr;
    struct ConnRef;
    ConnRef* connRef_ = nullptr;
};

}  // namespace platform::quic
