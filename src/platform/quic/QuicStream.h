#pragma once
// One bidirectional stream of a session: a receive buffer the application reads from, and a
// send buffer the connection pulls from. Writes only buffer; the bytes leave on the next
// send step of the connection.
#include <cstdint>

#include "platform/quic/QuicStreamBuffers.h"

namespace platform::quic {

class QuicSession;

class QuicStream {
public:
    QuicStream(int64_t id, QuicSession* session);
    virtual ~QuicStream() = default;
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    int64_t id() const { return id_; }
    QuicSession* session() const { return session_; }

    // Receiving.
    QuicStreamSequencer* sequencer() { return &sequencer_; }
    const QuicStreamSequencer* sequencer() const { return &sequencer_; }

    // Sending. Bytes (and the FIN) after a FIN or a reset are dropped.
    void WriteOrBufferData(const uint8_t* data, size_t len, bool fin);
    uint64_t BufferedDataBytes() const { return sendBuffer_.unsent(); }
    bool fin_buffered() const { return finBuffered_ && !finSent_; }
    bool fin_sent() const { return finSent_; }
    bool write_side_closed() const { return finSent_ || rstSent_ || rstReceived_ || closed_; }
    bool rst_sent() const { return rstSent_; }
    bool rst_received() const { return rstReceived_; }
    int stream_error() const { return streamError_; }
    bool closed() const { return closed_; }

    // Abandons the stream in both directions (RESET_STREAM and STOP_SENDING with `error`);
    // it is closed (OnClose) before this returns.
    void Reset(int error);

    // Events, called by the session outside the transport's processing.
    virtual void OnDataAvailable() = 0;  // new bytes or the FIN arrived
    virtual void OnCanWrite() {}         // some buffered bytes were sent
    virtual void OnClose();              // closed in both directions, or its connection closed
    virtual void OnStreamReset(int error);  // the peer reset it

    // Used by the session and the connection.
    QuicStreamSendBuffer& send_buffer() { return sendBuffer_; }
    bool HasDataToSend() const;
    void OnDataSent(uint64_t bytes, bool finSent);
    bool open_in_transport() const { return openInTransport_; }
    void set_open_in_transport() { openInTransport_ = true; }
    // The transport has finished the stream but unread bytes remain.
    bool closed_in_transport() const { return closedInTransport_; }
    void set_closed_in_transport() { closedInTransport_ = true; }

private:
    int64_t id_;
    QuicSession* session_;
    QuicStreamSequencer sequencer_;
    QuicStreamSendBuffer sendBuffer_;
    bool finBuffered_ = false;
    bool finSent_ = false;
    bool rstSent_ = false;
    bool rstReceived_ = false;
    bool closed_ = false;
    bool openInTransport_ = false;
    bool closedInTransport_ = false;
    int streamError_ = 0;
};

}  // namespace platform::quic
