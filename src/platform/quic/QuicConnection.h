#pragma once
// One QUIC v1 client connection on ngtcp2: the transport state, packet processing, the send
// loop that pulls stream data from the session, the one transport timer re-armed from
// ngtcp2's expiry after every step, and closing. It reports everything to its visitor (the
// session).
//
// Work happens in steps: a received datagram, a timer, the writer turning writable, or a
// call from the host. Inside ngtcp2's callbacks the visitor only files data and events; once
// the ngtcp2 call has returned, the step lets the visitor deliver what was filed, applies a
// pending closure, sends what is due, and re-arms the timer. Stream writes made outside a
// step are sent on the next loop turn through a zero-delay send alarm, so a write never sends
// synchronously.
//
// All of it runs on the host loop's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/QuicAlarm.h"
#include "platform/quic/QuicConfig.h"
#include "platform/quic/QuicConnectionHelperInterface.h"
#include "platform/quic/QuicErrorCodes.h"
#include "platform/quic/QuicPacketWriter.h"
#include "platform/quic/QuicSocketAddress.h"
#include "platform/quic/QuicStreamBuffers.h"

struct ngtcp2_conn;

namespace platform::quic {

class NgtcpMemory;

// Stream data offered to the send loop: the unsent regions of one stream, and whether its
// FIN follows them.
struct QuicStreamSendSlice {
    static constexpr size_t kMaxRegions = 16;
    int64_t streamId = -1;
    QuicIoVec regions[kMaxRegions];
    size_t count = 0;
    bool fin = false;
};

class QuicConnectionVisitor {
public:
    virtual ~QuicConnectionVisitor() = default;

    // Called from inside the transport: file the data or the event, nothing else.
    virtual void OnStreamFrame(int64_t id, const uint8_t* data, size_t len, bool fin) = 0;
    virtual void OnStreamDataAcked(int64_t id, uint64_t offset, uint64_t len) = 0;
    virtual void OnStreamOpenedByPeer(int64_t id) = 0;
    virtual void OnStreamResetByPeer(int64_t id, uint64_t code) = 0;
    virtual void OnStreamClosedInTransport(int64_t id, bool codeSet, uint64_t code) = 0;
    // TLS has finished: return false to fail the handshake (after SetHandshakeFailure).
    virtual bool OnHandshakeCompletedInTransport() = 0;
    virtual void OnHandshakeConfirmedInTransport() = 0;

    // Called between transport calls.
    virtual void OnTransportEventsReady() = 0;  // deliver what was filed
    virtual bool NextStreamDataToSend(QuicStreamSendSlice* slice, const std::vector<int64_t>& skip) = 0;
    virtual void OnStreamDataSent(int64_t id, uint64_t bytes, bool finSent) = 0;
    virtual void OnStreamDataLeft() = 0;  // some stream bytes went out in this step
    virtual void OnConnectionClosed(int error, const std::string& details, ConnectionCloseSource source) = 0;
};

class QuicConnection {
public:
    // `helper`, `alarmFactory` and `writer` are the host's and must outlive the connection.
    QuicConnection(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                   QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarmFactory, QuicPacketWriter* writer);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    void set_visitor(QuicConnectionVisitor* visitor) { visitor_ = visitor; }
    void SetSelfAddress(const QuicSocketAddress& self) { self_ = self; }
    const QuicSocketAddress& self_address() const { return self_; }
    const QuicSocketAddress& peer_address() const { return peer_; }
    const QuicClock* clock() const { return helper_->GetClock(); }

    // Creates the client transport state. The TLS session must be attached (AttachTls)
    // before the first packet is sent.
    bool StartClient(const QuicConfig& config, std::string* error);
    ngtcp2_conn* transport() const { return conn_; }
    void AttachTls(void* tlsNativeHandle);

    // A datagram from the network. The path is this connection's own address and `peer`.
    void ProcessUdpPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer, const uint8_t* data,
                          size_t len);
    void OnCanWrite();     // the writer can take datagrams again
    void ScheduleWrite();  // something to send: now at the end of a step, else next loop turn
    void FlushNow();       // send what is due at once (a step of its own)

    // Streams.
    bool OpenBidirectionalStream(int64_t* id);
    uint64_t BidirectionalStreamsLeft() const;
    void ExtendStreamWindows(int64_t id, uint64_t bytes);
    void ResetStream(int64_t id, uint64_t code);

    // Closes from this side: sends a CONNECTION_CLOSE carrying `error` as the application
    // code and `details` as the reason, then reports the closure to the visitor.
    void CloseConnection(int error, const std::string& details);
    bool connected() const { return conn_ && !closed_; }
    bool handshake_completed() const;
    bool handshake_confirmed() const { return handshakeConfirmed_; }

    // Set by the crypto layer when it fails the handshake on purpose (an untrusted certificate,
    // a wrong protocol): the closure reports this code and text, and the CONNECTION_CLOSE
    // carries the TLS alert.
    void SetHandshakeFailure(int error, const std::string& details, uint8_t tlsAlert);

private:
    struct PendingClose {
        int error;
        std::string details;
        ConnectionCloseSource source;
        enum class Packet { None, Application, Transport, LibError, TlsAlert } packet;
        uint64_t wireCode;  // application or transport code, library error, or TLS alert
    };
    class Step;
    class AlarmDelegate;

    uint64_t NowNs();
    void EndStep();
    void WritePackets();
    void ArmTransportAlarm();
    void OnTransportAlarm();
    void OnSendAlarm();
    void OnReadError(int liberr);
    void DoClose(const PendingClose& c);
    void SendPacket(const uint8_t* data, size_t len, bool* stop);

    struct Callbacks;  // ngtcp2's callbacks, defined with the implementation
    friend struct Callbacks;

    QuicSocketAddress self_;
    QuicSocketAddress peer_;
    QuicConnectionHelperInterface* helper_;
    QuicPacketWriter* writer_;
    QuicConnectionVisitor* visitor_ = nullptr;
    std::unique_ptr<QuicAlarm> transportAlarm_;
    std::unique_ptr<QuicAlarm> sendAlarm_;

    std::unique_ptr<NgtcpMemory> memory_;  // outlives conn_, which it serves
    ngtcp2_conn* conn_ = nullptr;
    uint64_t lastTs_ = 0;
    int stepDepth_ = 0;
    bool closed_ = false;
    bool eventsFiled_ = false;
    bool writeRequested_ = false;
    bool handshakeConfirmed_ = false;
    bool statelessReset_ = false;
    std::optional<PendingClose> pendingClose_;
    std::optional<PendingClose> handshakeFailure_;
    std::vector<uint8_t> packetBuf_;
};

}  // namespace platform::quic
