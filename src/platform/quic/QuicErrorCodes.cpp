/*
 * Names error codes and converts the peer's close codes into this layer's gQUIC-valued codes.
 * QuicErrorCodeToString turns a code into its name. QuicErrorFromTransportCode folds a QUIC v1
 * transport code into the smaller set. QuicErrorFromPeerClose either uses that mapping or passes
 * an application close code through. None of the functions keeps state, so they can be called in
 * any order.
 */
#include "platform/quic/QuicErrorCodes.h"

#include <climits>

namespace platform::quic {

std::string QuicErrorCodeToString(int code) {
    switch (code) {
    case QUIC_NO_ERROR: return "QUIC_NO_ERROR";
    case QUIC_INTERNAL_ERROR: return "QUIC_INTERNAL_ERROR";
    case QUIC_INVALID_FRAME_DATA: return "QUIC_INVALID_FRAME_DATA";
    case QUIC_PEER_GOING_AWAY: return "QUIC_PEER_GOING_AWAY";
    case QUIC_TOO_MANY_OPEN_STREAMS: return "QUIC_TOO_MANY_OPEN_STREAMS";
    case QUIC_PUBLIC_RESET: return "QUIC_PUBLIC_RESET";
    case QUIC_INVALID_VERSION: return "QUIC_INVALID_VERSION";
    case QUIC_INVALID_NEGOTIATED_VALUE: return "QUIC_INVALID_NEGOTIATED_VALUE";
    case QUIC_NETWORK_IDLE_TIMEOUT: return "QUIC_NETWORK_IDLE_TIMEOUT";
    case QUIC_PACKET_WRITE_ERROR: return "QUIC_PACKET_WRITE_ERROR";
    case QUIC_HANDSHAKE_FAILED: return "QUIC_HANDSHAKE_FAILED";
    case QUIC_PROOF_INVALID: return "QUIC_PROOF_INVALID";
    case QUIC_INVALID_STREAM_DATA: return "QUIC_INVALID_STREAM_DATA";
    case QUIC_VERSION_NEGOTIATION_MISMATCH: return "QUIC_VERSION_NEGOTIATION_MISMATCH";
    case QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA: return "QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA";
    case QUIC_HANDSHAKE_TIMEOUT: return "QUIC_HANDSHAKE_TIMEOUT";
    // Values outside the named set still get a name, built from the number: 99 gives QUIC_ERROR_99
    // and -3 gives QUIC_ERROR_-3.
    default: return "QUIC_ERROR_" + std::to_string(code);
    }
}

QuicErrorCode QuicErrorFromTransportCode(uint64_t transportCode) {
    // The whole crypto range is checked before the switch, so 0x100 and 0x1ff both give
    // QUIC_HANDSHAKE_FAILED whatever alert they carry.
    if (transportCode >= 0x100 && transportCode <= 0x1ff) return QUIC_HANDSHAKE_FAILED;  // TLS alert
    switch (transportCode) {
    case 0x0: return QUIC_NO_ERROR;
    case 0x2: return QUIC_PEER_GOING_AWAY;                     // CONNECTION_REFUSED
    case 0x3: return QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA;  // FLOW_CONTROL_ERROR
    case 0x4: return QUIC_TOO_MANY_OPEN_STREAMS;               // STREAM_LIMIT_ERROR
    case 0x5:                                                  // STREAM_STATE_ERROR
    case 0x6: return QUIC_INVALID_STREAM_DATA;                 // FINAL_SIZE_ERROR
    case 0x7:                                                  // FRAME_ENCODING_ERROR
    case 0xa: return QUIC_INVALID_FRAME_DATA;                  // PROTOCOL_VIOLATION
    case 0x8: return QUIC_INVALID_NEGOTIATED_VALUE;            // TRANSPORT_PARAMETER_ERROR
    case 0x11: return QUIC_VERSION_NEGOTIATION_MISMATCH;       // VERSION_NEGOTIATION_ERROR
    // Any code without a case, including every code above 0x1ff, becomes QUIC_INTERNAL_ERROR.
    default: return QUIC_INTERNAL_ERROR;
    }
}

int QuicErrorFromPeerClose(bool application, uint64_t code) {
    if (!application) return QuicErrorFromTransportCode(code);
    // Values above INT_MAX saturate instead of wrapping: an application code of 0x100000000
    // reports INT_MAX.
    return code > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(code);
}

}  // namespace platform::quic
