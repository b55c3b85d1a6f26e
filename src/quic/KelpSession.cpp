/*
 * Builds and runs the client side of a QUIC session on the platform library. CreateKelpSession
 * turns the KelpSessionConfig and the QUIC settings into a QuicConfig and wires a QuicConnection
 * to the host's helper, alarm factory and writer. It returns an initialised KelpClientSessionW
 * that owns both the connection and the crypto configuration. The base class then opens the preset
 * stream once encryption is first established, and reports handshake confirmation, incoming server
 * streams and closure to the delegate. The handshake itself starts separately, through
 * StartCryptoHandshake.
 */
#include "quic/KelpSession.h"

#include <algorithm>
#include <limits>

#include <tidecast/platform/foundation/Settings.h>
#include "platform/quic/QuicSettings.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "quic/KelpProofVerifier.h"

using namespace platform::quic;

namespace {
// The ALPN value the crypto configuration offers to the server.
constexpr const char* kAlpn = "rtmp";
// Priority given to every stream the server opens; any priority is clamped to 0 through 7.
constexpr int kIncomingStreamPriority = 3;

// In QUIC v1 the lowest bit of a stream id marks who opened it: ids 1 and 5 are the server's, 0
// and 4 the client's.
bool isServerInitiated(int64_t id) { return (id & 0x1) != 0; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// KelpSessionBase

KelpSessionBase::KelpSessionBase(std::unique_ptr<QuicConnection> connection, const QuicConfig& config)
    : QuicSession(connection.get(), config), clock_(connection->clock()), ownedConnection_(std::move(connection)) {}

// The session is detached as the connection's visitor before the connection is destroyed, so the
// connection's teardown has no session to call back into. The preset stream goes last.
KelpSessionBase::~KelpSessionBase() {
    ownedConnection_->set_visitor(nullptr);
    ownedConnection_.reset();
    preset_.reset();
}

void KelpSessionBase::Initialize() {
    QuicSession::Initialize();
    // The preset stream exists from now on; the transport opens it (as the client's first
    // bidirectional stream) once the handshake has completed. Bytes written earlier wait in it.
    preset_ = std::make_unique<KelpStream>(kPresetStreamId, this);
    RegisterStaticStream(preset_.get(), -1);
}

void KelpSessionBase::OnConfigNegotiated() { QuicSession::OnConfigNegotiated(); }

void KelpSessionBase::OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {
    QuicSession::OnCryptoHandshakeEvent(event);
    // The base class handles the event first. On first encryption only the preset stream is opened
    // and nothing is reported; failing to open it closes the connection.
    if (event == ENCRYPTION_FIRST_ESTABLISHED) {
        if (!OpenStaticStreamInTransport(preset_.get()))
            connection()->CloseConnection(QUIC_INTERNAL_ERROR, "cannot open the preset stream");
        return;
    }
    // Only the confirmed handshake is reported, with the peer address the connection holds at that
    // moment.
    if (event == HANDSHAKE_CONFIRMED && delegate_) delegate_->OnHandshaked(this, connection()->peer_address());
}

void KelpSessionBase::OnConnectionClosed(int error, const std::string& details, ConnectionCloseSource source) {
    QuicSession::OnConnectionClosed(error, details, source);
    // fromRemote is true only for FROM_PEER; a close from this end or from any other source
    // reports false.
    if (delegate_) delegate_->OnClosed(this, error, source == ConnectionCloseSource::FROM_PEER, details);
}

void KelpSessionBase::CloseStream(int64_t id) {
    QuicStream* s = GetStream(id);
    // Unknown or already closed ids are ignored, so closing a stream twice does nothing.
    if (!s || s->closed()) return;
    QuicSession::CloseStream(id);
}

KelpStream* KelpSessionBase::CreateKelpStream(int64_t id, int priority) {
    // Returns null while there is no crypto stream or encryption is not yet established.
    if (!GetCryptoStream() || !IsEncryptionEstablished()) return nullptr;
    auto stream = std::make_unique<KelpStream>(id, this);
    KelpStream* raw = stream.get();
    // Example: priority 9 becomes 7, and -2 becomes 0.
    ActivateStream(std::move(stream), std::clamp(priority, 0, 7));
    // The delegate hears only of server-initiated streams, and only after activation, so each
    // stream is already part of the session when the delegate sees it.
    if (isServerInitiated(id) && delegate_) delegate_->OnIncomingStream(this, raw);
    return raw;
}

QuicStream* KelpSessionBase::CreateIncomingDynamicStream(int64_t id) {
    return CreateKelpStream(id, kIncomingStreamPriority);
}

QuicStream* KelpSessionBase::CreateOutgoingDynamicStream(int priority) {
    if (!GetCryptoStream() || !IsEncryptionEstablished()) return nullptr;
    int64_t id = -1;
    // id is usable only when OpenOutgoingStreamId succeeds; otherwise the caller gets null.
    if (!OpenOutgoingStreamId(&id)) return nullptr;
    return CreateKelpStream(id, priority);
}

void KelpSessionBase::Close() { connection()->CloseConnection(QUIC_PEER_GOING_AWAY, "disconnecting"); }

KelpStreamInterface* KelpSessionBase::CreateStream(const StreamParameters& params) {
    // The cast holds because every dynamic stream comes from CreateKelpStream; a null result
    // passes through.
    return static_cast<KelpStream*>(CreateOutgoingDynamicStream(params.priority));
}

void KelpSessionBase::CancelStream(uint32_t streamId) {
    // Ids that are not open are ignored; open ones are reset with QUIC_STREAM_CANCELLED.
    if (!QuicSession::IsOpenStream(streamId)) return;
    GetStream(streamId)->Reset(QUIC_STREAM_CANCELLED);
}

bool KelpSessionBase::IsOpenStream(uint32_t streamId) { return QuicSession::IsOpenStream(streamId); }

void KelpSessionBase::OnTransportCanWrite() { connection()->OnCanWrite(); }

void KelpSessionBase::OnTransportReceived(const uint8_t* data, size_t length) {
    // This overload uses the connection's current peer address as the sender, while the other
    // overload passes on the sender it is given.
    ProcessUdpPacket(connection()->self_address(), connection()->peer_address(), data, length);
}

void KelpSessionBase::OnTransportReceived(const QuicSocketAddress& sender, const uint8_t* data, size_t length) {
    ProcessUdpPacket(connection()->self_address(), sender, data, length);
}

void KelpSessionBase::SetDelegate(KelpSessionInterface::Delegate* delegate) {
    // A second delegate replaces the first after the warning, and passing null clears it.
    if (delegate_) RVLogWarn(kRVLogTagNetwork, "The delegate for the session has already been set.");
    delegate_ = delegate;
}

// ---------------------------------------------------------------------------------------------
// KelpClientSession

KelpClientSession::KelpClientSession(std::unique_ptr<QuicConnection> connection, const QuicConfig& config,
                                     std::string serverHost, uint16_t serverPort,
                                     QuicCryptoClientConfig* cryptoConfig)
    : KelpSessionBase(std::move(connection), config),
      serverHost_(std::move(serverHost)),
      serverPort_(serverPort),
      cryptoConfig_(cryptoConfig) {}

KelpClientSession::~KelpClientSession() = default;

std::unique_ptr<QuicCryptoClientStream> KelpClientSession::CreateQuicCryptoStream() {
    return std::make_unique<QuicCryptoClientStream>(serverHost_, connection(), cryptoConfig_);
}

void KelpClientSession::Initialize() {
    // The crypto stream is created before the base Initialize runs, so GetCryptoStream is non-null
    // from then on.
    cryptoStream_ = CreateQuicCryptoStream();
    KelpSessionBase::Initialize();
}

void KelpClientSession::StartCryptoHandshake() {
    // There are three outcomes. No transport closes with QUIC_INTERNAL_ERROR, a connection that is
    // no longer connected returns silently, and a failed CryptoConnect closes with
    // QUIC_HANDSHAKE_FAILED.
    if (!connection()->transport()) {
        connection()->CloseConnection(QUIC_INTERNAL_ERROR, "cannot create the QUIC connection");
        return;
    }
    if (!connection()->connected()) return;
    if (!cryptoStream_ || !cryptoStream_->CryptoConnect())
        connection()->CloseConnection(QUIC_HANDSHAKE_FAILED, "cannot start the TLS handshake");
}

// The base takes cryptoConfig.get() before ownedCryptoConfig_ moves the pointer in. Base classes
// always initialise before members, so this order holds.
KelpClientSessionW::KelpClientSessionW(std::unique_ptr<QuicConnection> connection, const QuicConfig& config,
                                       std::string serverHost, uint16_t serverPort,
                                       std::unique_ptr<QuicCryptoClientConfig> cryptoConfig)
    : KelpClientSession(std::move(connection), config, std::move(serverHost), serverPort, cryptoConfig.get()),
      ownedCryptoConfig_(std::move(cryptoConfig)) {}

KelpClientSessionW::~KelpClientSessionW() = default;

// ---------------------------------------------------------------------------------------------

std::unique_ptr<KelpSessionInterface> CreateKelpSession(const KelpSessionConfig& config, const std::string& serverName,
                                                        const QuicSocketAddress& localAddress,
                                                        const QuicSocketAddress& serverAddress,
                                                        QuicConnectionHelperInterface* helper,
                                                        QuicAlarmFactory* alarmFactory, QuicPacketWriter* writer) {
    const QuicSettings settings = quicSettings();
    constexpr uint64_t kMaxWindow = std::numeric_limits<uint32_t>::max();

    QuicConfig quicConfig;
    // BBR for this end's sending (QUIC v1 cannot ask the server for it).
    quicConfig.connectionOptionsToSend = {"TBBR"};
    quicConfig.clientConnectionOptions = {"TBBR"};
    // Converts seconds to microseconds: a handshakeTimeout of 10 gives 10,000,000. idleTimeout
    // converts the same way.
    quicConfig.maxTimeBeforeCryptoHandshakeUs = config.handshakeTimeout * 1'000'000;
    quicConfig.idleNetworkTimeoutUs = config.idleTimeout * 1'000'000;
    // Windows are capped at the 32-bit maximum: a streamWindow of 5,000,000,000 is sent as
    // 4,294,967,295.
    quicConfig.initialStreamFlowControlWindowToSend = std::min(config.streamWindow, kMaxWindow);
    quicConfig.initialSessionFlowControlWindowToSend = std::min(config.sessionWindow, kMaxWindow);
    // Converts milliseconds to microseconds: 100 ms gives 100,000.
    quicConfig.initialRttUs = settings.initialRttMs * 1000;

    // Without a CA file of its own, the QUIC layer trusts what the application's settings add.
    const std::string extraCaFile =
        settings.extraCaFile.empty() ? platform::Settings::current().extraCAFile : settings.extraCaFile;
    auto connection = std::make_unique<QuicConnection>(localAddress, serverAddress, helper, alarmFactory, writer);
    connection->SetSelfAddress(localAddress);
    auto cryptoConfig =
        std::make_unique<QuicCryptoClientConfig>(std::make_unique<KelpProofVerifier>(extraCaFile), kAlpn);
    // The session keeps only the port from serverAddress, next to the server name.
    auto session = std::make_unique<KelpClientSessionW>(std::move(connection), quicConfig, serverName,
                                                        serverAddress.port(), std::move(cryptoConfig));
    // Initialize creates the crypto stream and the preset stream before the session is returned;
    // the handshake is not started here.
    session->Initialize();
    return session;
}
