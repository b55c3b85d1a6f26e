#pragma once
// A client session: the streams of one connection and the events between them. The session
// files what the transport reports while it processes a packet or a timer, and delivers it
// afterwards, in order: incoming streams, readable data, resets, closed streams and the
// handshake events. It feeds the connection's send loop from its streams, lowest priority
// value first (static streams before all others), round robin among equals, and gives the
// flow-control credit back to the peer as the application consumes bytes.
//
// Subclasses supply the crypto stream and make the dynamic streams.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/quic/QuicConfig.h"
#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicCryptoClientStream.h"
#include "platform/quic/QuicStream.h"

namespace platform::quic {

enum CryptoHandshakeEvent {
    ENCRYPTION_FIRST_ESTABLISHED = 0,  // 1-RTT keys are in place (the TLS handshake completed)
    ENCRYPTION_REESTABLISHED = 1,      // not produced by QUIC v1; kept for the value's sake
    HANDSHAKE_CONFIRMED = 2,           // the server confirmed the handshake (HANDSHAKE_DONE)
};

class QuicSession : public QuicConnectionVisitor {
public:
    // The session does not own the connection; the subclass decides.
    QuicSession(QuicConnection* connection, const QuicConfig& config);
    ~QuicSession() override;

    // Creates the transport state. After a failure the connection has no transport
    // (connection()->transport() is null) and starting the handshake closes it.
    virtual void Initialize();

    QuicConnection* connection() const { return connection_; }
    const QuicConfig& config() const { return config_; }

    void ProcessUdpPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const uint8_t* data,
                          size_t len) {
        connection_->ProcessUdpPacket(self, peer, data, len);
    }

    // Streams.
    bool IsOpenStream(int64_t id) const;
    QuicStream* GetStream(int64_t id) const;
    size_t GetNumOpenDynamicStreams() const;
    bool IsEncryptionEstablished() const;
    // Registers a stream the subclass owns; it never counts as a dynamic stream.
    void RegisterStaticStream(QuicStream* stream, int priority);
    // Opens a registered static stream in the transport; it must receive its own id.
    bool OpenStaticStreamInTransport(QuicStream* stream);
    // The next client bidirectional stream id from the transport; false at the peer's limit
    // or before the handshake has completed.
    bool OpenOutgoingStreamId(int64_t* id);
    // Takes a dynamic stream (already open in the transport) under the session.
    void ActivateStream(std::unique_ptr<QuicStream> stream, int priority);
    // Closes a dynamic stream from this side (a reset if it is still open) and forgets it.
    virtual void CloseStream(int64_t id);

    // Hooks for subclasses.
    void OnConnectionClosed(int error, const std::string& details, ConnectionCloseSource source) override;
    virtual void OnConfigNegotiated() {}
    virtual void OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {}
    virtual QuicStream* CreateIncomingDynamicStream(int64_t id) = 0;
    virtual QuicStream* CreateOutgoingDynamicStream(int priority) = 0;
    virtual QuicCryptoClientStream* GetMutableCryptoStream() = 0;
    virtual const QuicCryptoClientStream* GetCryptoStream() const = 0;

    // Called by streams.
    void OnStreamHasDataToSend(QuicStream* stream);
    void OnStreamBytesConsumed(int64_t id, size_t bytes);
    // The stream reset itself: the transport sends RESET_STREAM and STOP_SENDING, and the
    // stream is closed for us at once.
    void OnStreamReset(QuicStream* stream, int error);

private:
    struct Event {
        enum Kind { Incoming, Data, Reset, Closed, Completed, Confirmed } kind;
        int64_t id;
        uint64_t code;
    };
    struct PendingIncoming {
        std::vector<uint8_t> bytes;
        bool fin = false;
    };

    // QuicConnectionVisitor
    void OnStreamFrame(int64_t id, const uint8_t* data, size_t len, bool fin) override;
    void OnStreamDataAcked(int64_t id, uint64_t offset, uint64_t len) override;
    void OnStreamOpenedByPeer(int64_t id) override;
    void OnStreamResetByPeer(int64_t id, uint64_t code) override;
    void OnStreamClosedInTransport(int64_t id, bool codeSet, uint64_t code) override;
    bool OnHandshakeCompletedInTransport() override;
    void OnHandshakeConfirmedInTransport() override;
    void OnTransportEventsReady() override;
    bool NextStreamDataToSend(QuicStreamSendSlice* slice, const std::vector<int64_t>& skip) override;
    void OnStreamDataSent(int64_t id, uint64_t bytes, bool finSent) override;
    void OnStreamDataLeft() override;

    void Deliver(const Event& e);
    void CloseStreamLocally(QuicStream* s);
    void Forget(int64_t id);

    QuicConnection* connection_;
    QuicConfig config_;
    std::map<int64_t, QuicStream*> staticStreams_;
    std::map<int64_t, std::unique_ptr<QuicStream>> dynamicStreams_;
    std::map<int64_t, int> priorities_;
    std::vector<std::unique_ptr<QuicStream>> closedStreams_;
    std::map<int64_t, PendingIncoming> pendingIncoming_;
    std::vector<Event> events_;
    std::set<int64_t> dataQueued_;
    std::set<int64_t> sentStreams_;
    int64_t lastServed_ = -1;
    bool connectionClosed_ = false;
};

}  // namespace platform::quic
