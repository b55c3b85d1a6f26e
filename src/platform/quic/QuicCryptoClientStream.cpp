/*
 * Sets up and runs the client's TLS handshake over the connection's ngtcp2 state. CryptoConnect
 * builds the GnuTLS session step by step, attaches it to the connection and flushes, so the
 * ClientHello goes out at once. During the handshake GnuTLS calls VerifyPeer, which finds this
 * object through the session pointer and hands the certificate chain to the proof verifier.
 * OnHandshakeCompleted then checks the negotiated protocol. Either check records a failure on the
 * connection before refusing.
 */
#include "platform/quic/QuicCryptoClientStream.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <vector>

#include "platform/quic/QuicConnection.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::quic {

namespace {
// TLS 1.3 only, the AEADs QUIC defines, and no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// True when the text parses as an IPv4 or IPv6 address; the 16-byte buffer fits the larger, IPv6,
// form.
bool isIpLiteral(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
}  // namespace

// `ref` must stay the first member: the ngtcp2 callback casts an ngtcp2_crypto_conn_ref pointer
// straight back to ConnRef.
struct QuicCryptoClientStream::ConnRef {
    ngtcp2_crypto_conn_ref ref;
    QuicCryptoClientStream* owner;
};

QuicCryptoClientStream::QuicCryptoClientStream(std::string serverName, QuicConnection* connection,
                                               QuicCryptoClientConfig* config)
    : serverName_(std::move(serverName)), connection_(connection), config_(config) {}

QuicCryptoClientStream::~QuicCryptoClientStream() {
    // Detaching before gnutls_deinit leaves the connection holding no handle to a freed session.
    if (session_) {
        connection_->AttachTls(nullptr);
        gnutls_deinit(session_);
    }
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    delete connRef_;
}

bool QuicCryptoClientStream::CryptoConnect() {
    // Refuses a second call, and a call made before StartClient has created the transport.
    if (session_ || !connection_->transport()) return false;
    auto fail = [&](const char* what, int rv) {
        RVLogError(kRVLogTagNetwork, "QUIC TLS set-up failed: %s: %s", what, gnutls_strerror(rv));
        return false;
    };
    // An early return leaves whatever was already created in the members, and the destructor
    // releases it.
    int rv = gnutls_certificate_allocate_credentials(&credentials_);
    if (rv < 0) return fail("credentials", rv);
    rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) {
        // Reset so that the destructor neither detaches nor deinitialises a session that was never
        // created.
        session_ = nullptr;
        return fail("session", rv);
    }
    rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
    if (rv < 0) return fail("priority", rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return fail("QUIC binding", GNUTLS_E_INTERNAL_ERROR);
    // This is the lookup ngtcp2's crypto layer uses to find the transport. It goes through
    // `owner`, so it returns the connection's current ngtcp2_conn.
    connRef_ = new ConnRef{{[](ngtcp2_crypto_conn_ref* r) {
                                return reinterpret_cast<ConnRef*>(r)->owner->connection_->transport();
                            },
                            nullptr},
                           this};
    // Points back at the wrapper itself, which is how VerifyPeer recovers `owner` from the session
    // pointer.
    connRef_->ref.user_data = connRef_;
    gnutls_session_set_ptr(session_, &connRef_->ref);
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (rv < 0) return fail("credentials", rv);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config_->alpn().data())),
                        static_cast<unsigned>(config_->alpn().size())};
    rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail("ALPN", rv);
    // No server name is sent for an empty name or an IP literal.
    if (!serverName_.empty() && !isIpLiteral(serverName_)) {
        rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, serverName_.data(), serverName_.size());
        if (rv < 0) return fail("server name", rv);
    }
    gnutls_session_set_verify_function(session_, &QuicCryptoClientStream::VerifyPeer);
    connection_->AttachTls(session_);
    // Running FlushNow as a step of its own sends the first flight now instead of waiting for a
    // timer.
    connection_->FlushNow();
    return true;
}

// Returning 0 accepts the chain; -1 makes GnuTLS abort the handshake.
int QuicCryptoClientStream::VerifyPeer(gnutls_session_int* session) {
    auto* ref = static_cast<ConnRef*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    QuicCryptoClientStream* self = ref->owner;
    unsigned count = 0;
    const gnutls_datum_t* raw = gnutls_certificate_get_peers(session, &count);
    std::vector<std::string> chain;
    for (unsigned i = 0; raw && i < count; ++i) chain.emplace_back(reinterpret_cast<const char*>(raw[i].data), raw[i].size);
    std::string error;
    ProofVerifier* verifier = self->config_->proof_verifier();
    // A missing verifier counts as a refusal with this text.
    if (!verifier) error = "no proof verifier";
    if (verifier && verifier->VerifyCertChain(self->serverName_, chain, &error) == QuicAsyncStatus::QUIC_SUCCESS)
        return 0;
    RVLogWarn(kRVLogTagNetwork, "QUIC server certificate rejected for %s: %s", self->serverName_, error);
    // The closure then reports QUIC_PROOF_INVALID, and the CONNECTION_CLOSE carries the
    // bad-certificate alert.
    self->connection_->SetHandshakeFailure(QUIC_PROOF_INVALID, "Proof invalid: " + error, kAlertBadCertificate);
    return -1;
}

bool QuicCryptoClientStream::OnHandshakeCompleted() {
    gnutls_datum_t selected{};
    // The selected protocol must equal the offered one byte for byte. If the query fails or the
    // bytes differ, the failure below is recorded.
    if (gnutls_alpn_get_selected_protocol(session_, &selected) == 0 && selected.size == config_->alpn().size() &&
        std::memcmp(selected.data, config_->alpn().data(), selected.size) == 0)
        return true;
    connection_->SetHandshakeFailure(QUIC_HANDSHAKE_FAILED,
                                     "The server did not select the application protocol \"" + config_->alpn() + "\"",
                                     kAlertNoApplicationProtocol);
    // Per the visitor contract, returning false fails the handshake.
    return false;
}

// Reads the connection's state, not the TLS session's.
bool QuicCryptoClientStream::encryption_established() const { return connection_->handshake_completed(); }

bool QuicCryptoClientStream::handshake_confirmed() const { return connection_->handshake_confirmed(); }

}  // namespace platform::quic
