#pragma once
// The socket layer: the RTMP library's only way to the network. Each operation goes to TCP
// or to the QUIC transport by the record's m_protocolType (0 TCP, 1 QUIC), which the push
// layer sets, with m_quicPort, before every open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "rtmp/rtmp.h"

struct addrinfo;
struct iovec;

// What a TCP connection's link has done so far, as the kernel counts it.
struct ROVA_RTMPLinkProgress {
    uint64_t acked = 0;        // bytes the peer acknowledged (cumulatively) since the connect
    uint32_t delivered = 0;    // segments the peer acknowledged, selectively acknowledged ones too
    uint64_t outstanding = 0;  // bytes the kernel holds that the peer has not acknowledged
    // The retransmission timeout the connection's round-trip estimate gives (smoothed round
    // trip plus four mean deviations, at least 200 ms, at most the kernel's own timeout),
    // without the doubling for retransmissions the link left unanswered.
    std::chrono::milliseconds retransmitTimeout{0};
};

// The TCP socket's progress (none when the kernel does not tell it).
std::optional<ROVA_RTMPLinkProgress> ROVA_RTMP_ReadLinkProgress(int socket);

// The shortest silence taken for a dead link, whatever the round trip.
inline constexpr std::chrono::milliseconds ROVA_RTMP_kDeadLinkFloor{250};
// The longest a close waits for room for its closing commands on a link that still takes
// data (or the send timeout, when shorter).
inline constexpr std::chrono::milliseconds ROVA_RTMP_kCloseLimit{5000};

// Tells a dead link from a slow or far one. A link is dead once it has data outstanding and
// nothing has come back from the peer (no acknowledgement of new data, cumulative or
// selective) for the longer of `floor` and twice the connection's retransmission timeout,
// counted from the start of the judging or from the last thing that came back: in that time
// the kernel has retransmitted what it holds and the answer to that had time to come back
// across a link of that round trip. The first answer after an idle spell takes a whole round
// trip, an answer during loss recovery acknowledges selectively, and on a slow link answers
// come far apart: none of these is taken for a dead link. A peer that only answers window
// probes (its receive window stays shut) takes nothing and counts as dead. A link with
// nothing outstanding is not dead: whoever holds the connection is busy elsewhere.
class ROVA_RTMPLinkSilence {
public:
    using Clock = std::chrono::steady_clock;
    ROVA_RTMPLinkSilence(std::chrono::milliseconds floor, Clock::time_point since);

    // Takes in what the link did by `now` (none: it cannot be watched, and is never judged
    // dead); true once it is dead.
    bool dead(const std::optional<ROVA_RTMPLinkProgress>& progress, Clock::time_point now);
    // How long nothing has come back, as of `now`.
    std::chrono::milliseconds silence(Clock::time_point now) const;
    // The earliest time at which the link could be judged dead if nothing comes back.
    Clock::time_point earliestDeath() const { return lastMove_ + threshold_; }

private:
    const std::chrono::milliseconds floor_;
    std::chrono::milliseconds threshold_;
    Clock::time_point lastMove_;
    std::optional<std::pair<uint64_t, uint32_t>> lastCount_;
};

// Ends a connection's waits on its TCP socket from another thread, so that a stop never
// waits for a silent server or a dead link. The owner makes one for each connection attempt
// and gives it to the record before the connect (ROVA_RTMP_SetConnectAbort); abort() may then
// come at any time, from any thread, until the connection closes: the TCP connect, the
// handshake, the wait for the published stream and a send waiting for room stop waiting at
// once and fail (a failure then logged at info, as the owner's doing), and a connect that
// has not begun fails as it begins. The socket is shut down from the aborting thread, never
// closed there, so its descriptor cannot be reused under the connection's thread. QUIC waits
// are not ended early: they stay bounded by the receive and send timeouts.
class ROVA_RTMPConnectAbort {
public:
    void abort();
    bool aborted() const;
    // The socket layer's side: the TCP socket being connected (false, and nothing watched,
    // once aborted), and its close.
    bool watch(int socket);
    void unwatch(int socket);

    // What the watched TCP socket's link has done so far, readable from any thread; none while
    // no TCP socket is watched (before the connect, after the close, and over QUIC).
    std::optional<ROVA_RTMPLinkProgress> linkProgress() const;

private:
    mutable std::mutex mutex_;
    bool aborted_ = false;
    int socket_ = -1;
};

// Aborts a connection whose link is dead (ROVA_RTMPLinkSilence, with `stall` its floor), or
// in any case once `limit` has passed since it was armed (also when the link cannot be
// watched, as over QUIC, where the abort reaches nothing). It watches on a thread of its own
// from its construction until disarm() (or its destruction), which waits for that thread: the
// owner arms it before waiting for what drives the connection (a stop waiting for a write in
// progress, then the closing commands) and disarms it once that is over, so it aborts at most
// once and never after disarm().
class ROVA_RTMPStallWatch {
public:
    enum class Outcome { Disarmed, Stalled, TimedOut };

    ROVA_RTMPStallWatch(std::shared_ptr<ROVA_RTMPConnectAbort> abort, std::chrono::milliseconds stall,
                        std::chrono::milliseconds limit);
    ~ROVA_RTMPStallWatch();
    ROVA_RTMPStallWatch(const ROVA_RTMPStallWatch&) = delete;
    ROVA_RTMPStallWatch& operator=(const ROVA_RTMPStallWatch&) = delete;

    // Stops watching; what the watch did before (Disarmed: nothing).
    Outcome disarm();
    // What it has done so far, without stopping it.
    Outcome outcome() const;
    // How long the link had answered nothing when the watch judged it dead.
    std::chrono::milliseconds silence() const;

private:
    void run();

    const std::shared_ptr<ROVA_RTMPConnectAbort> abort_;
    const std::chrono::milliseconds stall_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    Outcome outcome_ = Outcome::Disarmed;
    std::chrono::milliseconds silence_{0};
    std::thread thread_;
};

// For the record's next connect (null: none).
void ROVA_RTMP_SetConnectAbort(ROVA_RTMP* r, std::shared_ptr<ROVA_RTMPConnectAbort> abort);
// True once the owner ended the record's connection (a stop, in its connect or in a send
// waiting on a dead link): what fails after that is no error of the connection and is
// logged at info level.
bool ROVA_RTMP_ConnectCancelled(const ROVA_RTMP* r);

// Type 1 selects QUIC; any other value TCP (with a warning unless it is 0).
void ROVA_SetProtocolType(ROVA_RTMP* r, int type);
int ROVA_GetProtocolType(const ROVA_RTMP* r);

// Opens the transport to an already resolved address: 1 when open, 0 otherwise (a TCP
// failure fills the error record; a QUIC failure leaves it as it was).
int ROVA_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error);
// The TCP connect. It never waits longer than the receive timeout (non-blocking connect),
// then sets the socket's receive and send timeouts and, when asked, TCP_NODELAY.
int ROVA_RTMP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error);

// The most not-yet-sent bytes the kernel may hold for a TCP connection (TCP_NOTSENT_LOWAT):
// a send waits while more is unsent, so a congested link shows in the time each send takes
// and the backlog stays with the caller. 0 or less: no bound beyond the send buffer. Applies
// to the open connection at once and to every later connect; a QUIC connection takes it as
// the unsent bytes at which its writes wait (0: the QUIC client's 512 KiB).
void ROVA_RTMP_SetUnsentLimit(ROVA_RTMP* r, int bytes);
int ROVA_RTMP_GetUnsentLimit(const ROVA_RTMP* r);

// Bytes taken (or -1); bytes added to the socket buffer (0 or -1 when none, with
// sb_timedout set when a TCP wait timed out); close resets m_sendMode to 0.
int RTMP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len);
// The pieces in order as one stream of bytes: over TCP in one system call (sendmsg), over
// QUIC piece by piece. Bytes taken, which may stop inside a piece; -1 as for Send. The
// close's own commands (m_closeSend) wait for room over TCP only while the link takes data
// and until m_closeDeadline (ROVA_RTMP_kCloseLimit or the send timeout).
int RTMP_RTMPSockBuf_SendV(ROVA_RTMP* r, const struct iovec* pieces, int count);
int RTMP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout);
// Adds to the socket buffer only what has already arrived, never waiting: bytes added, 0 when
// nothing waits, -1 when the server ended the stream or the transport failed.
int RTMP_RTMPSockBuf_FillNoWait(ROVA_RTMP* r);
int RTMP_RTMPSockBuf_Close(ROVA_RTMP* r);
