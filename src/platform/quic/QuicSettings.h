#pragma once
// Process-wide settings of the QUIC client: the extra CA file that certificate checks trust
// besides the system store (tests add their own CA this way; verification is never turned
// off), the connection time-outs and windows, and the initial RTT estimate. The defaults are
// the production values. Read at the start of every connection; changing them affects only
// connections started afterwards.
#include <cstdint>
#include <string>

namespace platform::quic {

struct QuicSettings {
    std::string extraCaFile;           // PEM file with extra trusted roots; empty for none
    uint64_t handshakeTimeoutSec = 5;  // from the first packet until the handshake completes
    uint64_t idleTimeoutSec = 30;      // network idle time-out
    uint64_t streamWindow = 1'048'576;   // announced stream flow-control window
    uint64_t sessionWindow = 1'572'864;  // announced connection flow-control window
    uint64_t initialRttMs = 100;       // RTT estimate before the first sample
};

QuicSettings quicSettings();
void setQuicSettings(const QuicSettings& settings);

}  // namespace platform::quic
