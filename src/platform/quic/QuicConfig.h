#pragma once
// Transport configuration of one connection: time-outs, the flow-control windows this end
// announces, congestion control and the initial RTT estimate.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::quic {

struct QuicConfig {
    // Longest time from the first packet until the handshake has completed.
    uint64_t maxTimeBeforeCryptoHandshakeUs = 10'000'000;
    // Network idle time-out (the max_idle_timeout transport parameter).
    uint64_t idleNetworkTimeoutUs = 30'000'000;
    // Windows announced to the peer: per stream, and for the connection as a whole.
    uint64_t initialStreamFlowControlWindowToSend = 1'048'576;
    uint64_t initialSessionFlowControlWindowToSend = 1'572'864;
    // Streams the peer may open towards us (each direction kind).
    uint64_t maxIncomingBidirectionalStreams = 100;
    // Initial RTT estimate before the first sample.
    uint64_t initialRttUs = 100'000;

    // Connection options as four-letter tags. "TBBR" selects BBR congestion control. QUIC v1
    // has no way to ask the peer for its congestion control, so the tags sent to the server
    // and this end's own tags both act on this end only.
    std::vector<std::string> connectionOptionsToSend;
    std::vector<std::string> clientConnectionOptions;

    bool HasOption(const std::string& tag) const {
        for (auto* list : {&connectionOptionsToSend, &clientConnectionOptions})
            for (const auto& t : *list)
                if (t == tag) return true;
        return false;
    }
};

}  // namespace platform::quic
