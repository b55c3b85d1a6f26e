#pragma once
// What every network probe shares: the output and stop protocols, the result codes and the
// time bounds the probes wait with.
//
// A probe is started by its class's start(...), which schedules the probe's run() on a
// background queue and returns the probe at once. run() writes human-readable progress
// lines to its output and ends with one result record handed to the completion handler.
// stop() may be called from any thread at any time; it is an atomic flag plus a wake-up, so
// a probe blocked in a wait (a reply, a connect, a pause between exchanges) ends promptly
// with the code kZMNRequestStoped.
//
// Result codes of all probes: 0 success; -2 stopped; -1006 the host name does not resolve;
// -22001 invalid echo reply (ping only); -1 the traceroute's socket cannot be set up; a
// positive value is the errno of the socket call that failed (EAGAIN when a ping's reply
// does not come in time, ETIMEDOUT when a TCP connect does not complete in time).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <tidecast/Export.h>

// Receives the progress lines of a probe (most end in a line feed), on the probe's thread.
struct TIDECAST_API ZMNOutputDelegate {
    virtual ~ZMNOutputDelegate() = default;
    virtual void write(const std::string& /*line*/) {}
};
using ZMNOutputDelegatePtr = std::shared_ptr<ZMNOutputDelegate>;

// Every probe can be asked to stop.
struct TIDECAST_API ZMNStopDelegate {
    virtual ~ZMNStopDelegate() = default;
    virtual void stop() {}
};

// A reply arrived that is not a valid echo reply to this probe.
inline constexpr int32_t kZMNInvalidPingResponse = -22001;
// Size of the ICMP echo packet in bytes.
inline constexpr int32_t kZMNPacketSize = 108;
// Size of the receive buffer in bytes.
inline constexpr int32_t kZMNPacketBufferSize = 65535;
// The run ended because stop was called.
inline constexpr int64_t kZMNRequestStoped = -2;

// The other fixed result codes.
inline constexpr int64_t kZMNSuccess = 0;
inline constexpr int64_t kZMNHostNotResolved = -1006;
inline constexpr int64_t kZMNSocketSetupFailed = -1;

// How long the probes wait. A probe takes the values current when it is created and keeps
// them for its whole run; changing them affects probes created afterwards. The defaults are
// the probes' normal behaviour; tests shorten (or lengthen) them. Each is kept within
// 0 .. one year.
struct TIDECAST_API ZMNProbeTimings {
    std::chrono::milliseconds pingReplyTimeout{10000};    // per echo exchange
    std::chrono::milliseconds pingPause{100};             // after each successful exchange
    std::chrono::milliseconds tcpConnectTimeout{10000};   // per connection attempt
    std::chrono::milliseconds tcpPause{100};              // after each successful attempt
    std::chrono::milliseconds traceProbeWait{3000};       // per traceroute datagram
    std::chrono::milliseconds traceBudget{20000};         // checked between hops
    std::chrono::milliseconds httpTimeout{60000};         // the whole GET

    static ZMNProbeTimings current();
    static void setCurrent(const ZMNProbeTimings& timings);
};
