#pragma once
// The session classes behind KelpSessionInterface.
//  - KelpSessionBase: a platform QuicSession that owns its connection and the preset stream
//    (id 0), opens that stream as soon as the handshake has completed, and reports the
//    handshake confirmation and the closure to its delegate.
//  - KelpClientSession: adds the client's crypto stream on the server name and the crypto
//    configuration (not owned).
//  - KelpClientSessionW: what CreateKelpSession builds; it also owns the crypto configuration.
#include <memory>
#include <string>

#include "platform/quic/QuicSession.h"
#include "quic/KelpSessionInterface.h"
#include "quic/KelpStream.h"

class KelpSessionBase : public platform::quic::QuicSession, public KelpSessionInterface {
public:
    KelpSessionBase(std::unique_ptr<platform::quic::QuicConnection> connection,
                    const platform::quic::QuicConfig& config);
    ~KelpSessionBase() override;

    // QuicSession
    void OnConnectionClosed(int error, const std::string& details,
                            platform::quic::ConnectionCloseSource source) override;
    void Initialize() override;
    void CloseStream(int64_t id) override;
    void OnConfigNegotiated() override;
    void OnCryptoHandshakeEvent(platform::quic::CryptoHandshakeEvent event) override;
    platform::quic::QuicStream* CreateIncomingDynamicStream(int64_t id) override;
    platform::quic::QuicStream* CreateOutgoingDynamicStream(int priority) override;

    // KelpSessionInterface
    KelpStreamInterface* PresetStream() override { return preset_.get(); }
    void Close() override;
    KelpStreamInterface* CreateStream(const StreamParameters& params) override;
    void CancelStream(uint32_t streamId) override;
    bool IsOpenStream(uint32_t streamId) override;
    void OnTransportCanWrite() override;
    void OnTransportReceived(const uint8_t* data, size_t length) override;
    void OnTransportReceived(const platform::quic::QuicSocketAddress& sender, const uint8_t* data,
                             size_t length) override;
    void SetDelegate(KelpSessionInterface::Delegate* delegate) override;

protected:
    KelpStream* CreateKelpStream(int64_t id, int priority);

private:
    const platform::quic::QuicClock* clock_;
    std::unique_ptr<platform::quic::QuicConnection> ownedConnection_;
    std::unique_ptr<KelpStream> preset_;
    KelpSessionInterface::Delegate* delegate_ = nullptr;
};

class KelpClientSession : public KelpSessionBase {
public:
    KelpClientSession(std::unique_ptr<platform::quic::QuicConnection> connection,
                      const platform::quic::QuicConfig& config, std::string serverHost, uint16_t serverPort,
                      platform::quic::QuicCryptoClientConfig* cryptoConfig);
    ~KelpClientSession() override;

    void Initialize() override;
    platform::quic::QuicCryptoClientStream* GetMutableCryptoStream() override { return cryptoStream_.get(); }
    const platform::quic::QuicCryptoClientStream* GetCryptoStream() const override { return cryptoStream_.get(); }
    void StartCryptoHandshake() override;

protected:
    virtual std::unique_ptr<platform::quic::QuicCryptoClientStream> CreateQuicCryptoStream();

private:
    std::string serverHost_;  // the server id: the name the certificate is checked against ...
    uint16_t serverPort_;     // ... and the server's port
    platform::quic::QuicCryptoClientConfig* cryptoConfig_;
    std::unique_ptr<platform::quic::QuicCryptoClientStream> cryptoStream_;
};

class KelpClientSessionW : public KelpClientSession {
public:
    KelpClientSessionW(std::unique_ptr<platform::quic::QuicConnection> connection,
                       const platform::quic::QuicConfig& config, std::string serverHost, uint16_t serverPort,
                       std::unique_ptr<platform::quic::QuicCryptoClientConfig> cryptoConfig);
    ~KelpClientSessionW() override;

private:
    std::unique_ptr<platform::quic::QuicCryptoClientConfig> ownedCryptoConfig_;
};
