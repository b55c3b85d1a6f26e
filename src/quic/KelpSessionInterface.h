#pragma once
// The QUIC session and stream layer as the client connection drives it: a session with one
// preset bidirectional stream that carries the application's whole byte stream, started by a
// handshake, fed with received datagrams, and reporting the handshake, incoming streams and
// closure to its delegate. Streams read and write like small pipes and report readability,
// writability and closure to theirs. Everything runs on the QUIC client's loop thread.
//
// The connection speaks QUIC v1 with TLS 1.3 and the application protocol "rtmp"; the server
// certificate is verified for the server name (system trust plus the extra CA file of the
// QUIC settings). The preset stream is the client's first bidirectional stream, id 0; the
// first stream made with CreateStream is therefore 4.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/quic/QuicAlarm.h"
#include "platform/quic/QuicConnectionHelperInterface.h"
#include "platform/quic/QuicPacketWriter.h"
#include "platform/quic/QuicSocketAddress.h"

struct KelpSessionConfig {
    uint64_t handshakeTimeout = 5;        // seconds before the handshake must have completed
    uint64_t idleTimeout = 30;            // seconds of network silence that end the connection
    uint64_t streamWindow = 1'048'576;    // bytes, stream flow-control window announced to the server
    uint64_t sessionWindow = 1'572'864;   // bytes, connection flow-control window announced
};

constexpr uint32_t kPresetStreamId = 0;

class KelpStreamInterface;

class KelpSessionInterface {
public:
    struct StreamParameters {
        uint8_t priority = 3;  // 0 (first) .. 7
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnHandshaked(KelpSessionInterface* session, const platform::quic::QuicSocketAddress& server) {}
        virtual void OnIncomingStream(KelpSessionInterface* session, KelpStreamInterface* stream) {}
        virtual void OnClosed(KelpSessionInterface* session, int errorCode, bool fromRemote,
                              const std::string& details) {}
    };

    virtual ~KelpSessionInterface() = default;
    // Sends the first handshake flight.
    virtual void StartCryptoHandshake() = 0;
    virtual KelpStreamInterface* PresetStream() = 0;
    // Closes with QUIC_PEER_GOING_AWAY (16) and "disconnecting", sending a CONNECTION_CLOSE;
    // the delegate's OnClosed has run when this returns.
    virtual void Close() = 0;
    // A new outgoing stream; null before the handshake has completed or at the server's limit.
    virtual KelpStreamInterface* CreateStream(const StreamParameters& params) = 0;
    // Resets an open stream with QUIC_STREAM_CANCELLED (6); nothing for any other id.
    virtual void CancelStream(uint32_t streamId) = 0;
    virtual bool IsOpenStream(uint32_t streamId) = 0;
    // The packet writer can take datagrams again.
    virtual void OnTransportCanWrite() = 0;
    // One datagram from the server.
    virtual void OnTransportReceived(const uint8_t* data, size_t length) = 0;
    virtual void OnTransportReceived(const platform::quic::QuicSocketAddress& sender, const uint8_t* data,
                                     size_t length) = 0;
    // Not owned. Setting a second one logs a warning and replaces the first.
    virtual void SetDelegate(Delegate* delegate) = 0;
};

class KelpStreamInterface {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnCanRead(KelpStreamInterface* stream) {}
        virtual void OnCanWrite(KelpStreamInterface* stream) {}
        virtual void OnClosed(KelpStreamInterface* stream, int streamError, bool fromRemote) {}
    };

    virtual ~KelpStreamInterface() = default;
    virtual uint32_t StreamId() const = 0;
    virtual KelpSessionInterface* Session() = 0;
    // The FIN has arrived and every byte before it has been read.
    virtual bool IsEOF() = 0;
    // Copies up to `length` readable bytes and consumes them; 0 when none are readable.
    virtual int Read(uint8_t* buffer, size_t length) = 0;
    // Up to min(*count, 16) readable regions without consuming them; the number is returned
    // and written back into *count.
    virtual int GetReadableRegions(const uint8_t** data, size_t* lengths, size_t* count) = 0;
    virtual void MarkConsumed(size_t bytes) = 0;
    virtual bool FinSent() = 0;
    // The peer abandoned the stream (RESET_STREAM): nothing more arrives after what is readable
    // now, and nothing written reaches it.
    virtual bool ResetByPeer() = 0;
    // Buffers the bytes (and the FIN); they leave on the connection's next send step.
    virtual void Write(const uint8_t* data, size_t length, bool fin) = 0;
    // Bytes written and not yet sent.
    virtual uint64_t WriteBufferedAmount() = 0;
    // Not owned. Setting a second one logs a warning and replaces the first.
    virtual void SetDelegate(Delegate* delegate) = 0;
};

// A session, initialised but not yet handshaking. `serverName` is what the server's
// certificate must be valid for. The helper, alarm factory and writer stay the caller's and
// must outlive the session.
std::unique_ptr<KelpSessionInterface> CreateKelpSession(const KelpSessionConfig& config,
                                                        const std::string& serverName,
                                                        const platform::quic::QuicSocketAddress& localAddress,
                                                        const platform::quic::QuicSocketAddress& serverAddress,
                                                        platform::quic::QuicConnectionHelperInterface* helper,
                                                        platform::quic::QuicAlarmFactory* alarmFactory,
                                                        platform::quic::QuicPacketWriter* writer);
