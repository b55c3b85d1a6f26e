#pragma once
// The connection and stream error codes this layer reports upward, with their values from the
// gQUIC error space that the client's callers know; every ngtcp2 outcome (a local library
// error, a peer's CONNECTION_CLOSE, a timer) is mapped onto one of them here.
#include <cstdint>
#include <string>

namespace platform::quic {

enum QuicErrorCode : int {
    QUIC_NO_ERROR = 0,
    QUIC_INTERNAL_ERROR = 1,
    QUIC_INVALID_FRAME_DATA = 4,
    QUIC_PEER_GOING_AWAY = 16,
    QUIC_TOO_MANY_OPEN_STREAMS = 18,
    QUIC_PUBLIC_RESET = 19,
    QUIC_INVALID_VERSION = 20,
    QUIC_INVALID_NEGOTIATED_VALUE = 23,
    QUIC_NETWORK_IDLE_TIMEOUT = 25,
    QUIC_PACKET_WRITE_ERROR = 27,
    QUIC_HANDSHAKE_FAILED = 28,
    QUIC_PROOF_INVALID = 42,
    QUIC_INVALID_STREAM_DATA = 46,
    QUIC_VERSION_NEGOTIATION_MISMATCH = 55,
    QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA = 59,
    QUIC_HANDSHAKE_TIMEOUT = 67,
};

// Stream-level codes (RESET_STREAM / STOP_SENDING application codes on the wire).
enum QuicRstStreamErrorCode : int {
    QUIC_STREAM_NO_ERROR = 0,
    QUIC_STREAM_CANCELLED = 6,
};

enum class ConnectionCloseSource { FROM_PEER, FROM_SELF };

// "QUIC_PEER_GOING_AWAY", ...; "QUIC_ERROR_<n>" for a value without a name here.
std::string QuicErrorCodeToString(int code);

// A QUIC v1 transport error code (RFC 9000 §20.1, crypto errors 0x100-0x1ff included) as
// one of the codes above.
QuicErrorCode QuicErrorFromTransportCode(uint64_t transportCode);

// The code for a CONNECTION_CLOSE received from the peer. Application closes carry our own
// codes end to end, so their value passes through (clamped to int); transport closes are
// mapped with QuicErrorFromTransportCode.
int QuicErrorFromPeerClose(bool application, uint64_t code);

}  // namespace platform::quic
