// The socket layer: TCP or QUIC per connection record, and the TCP connect.
#include "rtmp/rtmp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "rtmp/kelp_transport.h"
#include "rtmp/rtmp_internal.h"

namespace {

constexpr uint8_t kTcp = 0;
constexpr uint8_t kQuic = 1;

// Connects without ever waiting longer than `seconds`; 0 on success, else an errno value.
int boundedConnect(int fd, const sockaddr* addr, socklen_t len, int seconds) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int result = 0;
    if (::connect(fd, addr, len) != 0) {
        result = errno;
        if (result == EINPROGRESS) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
                if (rc < 0) {
                    if (errno == EINTR && !ROVA_RTMP_ctrlC) continue;
                    result = errno;
                    break;
                }
                if (rc == 0) continue;
                int soError = 0;
                socklen_t soLen = sizeof soError;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
                result = soError;
                break;
            }
        }
    }
    if (result == 0 && ::fcntl(fd, F_SETFL, flags) < 0) result = errno;
    return result;
}

void setTimeout(int fd, int option, int seconds, const char* what) {
    timeval tv{};
    tv.tv_sec = seconds;
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, Setting socket %s timeout to %ds failed!", __func__, what, seconds);
    }
}

// TCP_NOTSENT_LOWAT on an open TCP socket; a bound of 0 or less restores the default.
void applyUnsentLimit(int fd, int bytes) {
    if (fd < 0) return;
    // The kernel reads the value as unsigned: all bits set is its "no bound".
    const int value = bytes > 0 ? bytes : -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s, setting the unsent-bytes bound to %d failed: %s", __func__, bytes,
                      std::strerror(errno));
    }
}

// Retransmissions at most a second apart (TCP_RTO_MAX_MS, Linux 6.15; the C library's
// headers may not name it yet). After a spell of silence the kernel would otherwise double
// its wait each time, so that the first retransmission after the link came back leaves
// seconds later (about 4.5 s after an 8 s silence): a connection that survived resumes that
// much later, and one given up during the silence (closed, its end queued behind its unsent
// data) tells the server so that much later, the server meanwhile refusing the next
// connection's publish of the same name. The kernel gives a connection up after a number of
// retransmissions it reckons in time from its backoff; at a second apart that would be
// seconds, so a connection given up during the silence would vanish before telling the
// server anything: the time to give up is set to the two minutes the backoff gave (the
// session's own send and receive timeouts end a live connection long before). Older kernels
// refuse the option and keep their backoff.
void boundRetransmitBackoff(int fd) {
    constexpr int kTcpRtoMaxMs = 44;
    const int ms = 1000;
    if (::setsockopt(fd, IPPROTO_TCP, kTcpRtoMaxMs, &ms, sizeof ms) != 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, retransmission backoff left to the kernel: %s", __func__,
                      std::strerror(errno));
        return;
    }
    const unsigned int giveUpMs = 120000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &giveUpMs, sizeof giveUpMs);
}

// The kernel's TCP_INFO goes on past the C library's `tcp_info`, which stops at
// tcpi_total_retrans; the fields after it up to the delivered segments (Linux 4.18), laid out
// as the kernel lays them out.
struct TcpInfoWithDelivered {
    tcp_info base;
    uint64_t pacingRate;
    uint64_t maxPacingRate;
    uint64_t bytesAcked;
    uint64_t bytesReceived;
    uint32_t segsOut;
    uint32_t segsIn;
    uint32_t notsentBytes;
    uint32_t minRtt;
    uint32_t dataSegsIn;
    uint32_t dataSegsOut;
    uint64_t deliveryRate;
    uint64_t busyTime;
    uint64_t rwndLimited;
    uint64_t sndbufLimited;
    uint32_t delivered;
    uint32_t deliveredCe;
};
static_assert(sizeof(tcp_info) == 104, "the C library's tcp_info is the kernel's first 104 bytes");
static_assert(offsetof(TcpInfoWithDelivered, delivered) == 192, "the kernel's tcpi_delivered");

// The kernel's least retransmission timeout (TCP_RTO_MIN), in microseconds.
constexpr uint32_t kMinRetransmitTimeoutUs = 200000;

// How often a stall watch, or the close waiting for room, reads the link.
constexpr std::chrono::milliseconds kStallWatchPoll{20};

// Whether a close waiting on its TCP link gives its commands up: the link is dead, or the
// close's deadline has passed. When it does, says why (`what` happened to the commands) and
// marks them left out.
bool closeGivesUp(ROVA_RTMP* r, ROVA_RTMPLinkSilence& link, const std::optional<ROVA_RTMPLinkProgress>& progress,
                  std::chrono::steady_clock::time_point now, const char* what) {
    const bool dead = link.dead(progress, now);
    if (!dead && now < r->m_closeDeadline) return false;
    const std::string why = dead ? "the link answered nothing for " + std::to_string(link.silence(now).count()) + " ms"
                                 : std::string("the close's time is up");
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: the closing commands %s", why.c_str(), what);
    r->m_closing = dead ? ROVA_RTMP_CLOSING_LINK_SILENT : ROVA_RTMP_CLOSING_TIME_UP;
    return true;
}

// The close's own commands on a TCP connection: they wait for room while the link takes
// data (a large picture may still fill the socket), but not on a dead link
// (ROVA_RTMPLinkSilence) and not past the close's deadline. -1 with EAGAIN when they could
// not go.
ssize_t sendClosing(ROVA_RTMP* r, const msghdr* message) {
    using Clock = std::chrono::steady_clock;
    const int fd = r->m_sb.sb_socket;
    ROVA_RTMPLinkSilence link(ROVA_RTMP_kDeadLinkFloor, Clock::now());
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
        const auto now = Clock::now();
        if (closeGivesUp(r, link, ROVA_RTMP_ReadLinkProgress(fd), now, "are left out")) {
            errno = EAGAIN;
            return -1;
        }
        const auto wait = std::min({now + kStallWatchPoll, link.earliestDeath(), r->m_closeDeadline});
        pollfd p{fd, POLLOUT, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait - now).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1))) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

void rtmpint::confirmClosingDelivery(ROVA_RTMP* r) {
    using Clock = std::chrono::steady_clock;
    if (r->m_protocolType != kTcp || r->m_sb.sb_socket < 0) return;
    const int fd = r->m_sb.sb_socket;
    auto progress = ROVA_RTMP_ReadLinkProgress(fd);
    if (!progress) return;
    const std::pair<uint64_t, uint32_t> start{progress->acked, progress->delivered};
    ROVA_RTMPLinkSilence link(ROVA_RTMP_kDeadLinkFloor, Clock::now());
    // Loopback answers within microseconds: short naps first, then the watch's pace.
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        const auto now = Clock::now();
        if (!progress || progress->outstanding == 0 ||
            std::pair<uint64_t, uint32_t>{progress->acked, progress->delivered} != start) {
            return;  // all taken, or the link still answers: the commands follow what it takes
        }
        if (closeGivesUp(r, link, progress, now, "went into the socket but did not reach the peer")) return;
        std::this_thread::sleep_for(std::min<Clock::duration>({nap, link.earliestDeath() - now,
                                                               r->m_closeDeadline - now}));
        nap = std::min(2 * nap, kStallWatchPoll);
        progress = ROVA_RTMP_ReadLinkProgress(fd);
    }
}

void ROVA_RTMPConnectAbort::abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // Wakes whatever waits on the socket: a connect in progress fails, a read sees the end.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool ROVA_RTMPConnectAbort::aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

bool ROVA_RTMPConnectAbort::watch(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (aborted_) return false;
    socket_ = socket;
    return true;
}

void ROVA_RTMPConnectAbort::unwatch(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ == socket) socket_ = -1;
}

std::optional<ROVA_RTMPLinkProgress> ROVA_RTMP_ReadLinkProgress(int socket) {
    if (socket < 0) return std::nullopt;
    TcpInfoWithDelivered info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(TcpInfoWithDelivered, delivered) + sizeof info.delivered) {
        return std::nullopt;
    }
    int queued = 0;  // unsent and unacknowledged bytes
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return std::nullopt;
    ROVA_RTMPLinkProgress progress;
    progress.acked = info.bytesAcked;
    progress.delivered = info.delivered;
    progress.outstanding = static_cast<uint64_t>(queued > 0 ? queued : 0);
    // As the kernel reckons it from its smoothed round trip and mean deviation (at least
    // 200 ms), not tcpi_rto, which grows with every retransmission or probe the link leaves
    // unanswered: a link dead for a while before the judging began is not given ever longer.
    // tcpi_rto still bounds it: the kernel retransmits at least that often (its cap).
    const uint32_t deviations = std::max<uint32_t>(4 * info.base.tcpi_rttvar, kMinRetransmitTimeoutUs);
    const uint32_t estimate = info.base.tcpi_rtt + deviations;
    progress.retransmitTimeout = std::chrono::milliseconds(std::min(estimate, info.base.tcpi_rto) / 1000);
    return progress;
}

ROVA_RTMPLinkSilence::ROVA_RTMPLinkSilence(std::chrono::milliseconds floor, Clock::time_point since)
    : floor_(floor), threshold_(floor), lastMove_(since) {}

bool ROVA_RTMPLinkSilence::dead(const std::optional<ROVA_RTMPLinkProgress>& progress, Clock::time_point now) {
    if (!progress) return false;
    const std::pair<uint64_t, uint32_t> count{progress->acked, progress->delivered};
    if (progress->outstanding == 0 || count != lastCount_) {
        lastMove_ = std::max(lastMove_, now);
        lastCount_ = count;
    }
    threshold_ = std::max(floor_, 2 * progress->retransmitTimeout);
    return now - lastMove_ >= threshold_;
}

std::chrono::milliseconds ROVA_RTMPLinkSilence::silence(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now, lastMove_) - lastMove_);
}

std::optional<ROVA_RTMPLinkProgress> ROVA_RTMPConnectAbort::linkProgress() const {
    // Under the lock: the connection's thread unwatches its socket before closing it.
    std::lock_guard<std::mutex> lock(mutex_);
    return ROVA_RTMP_ReadLinkProgress(socket_);
}

ROVA_RTMPStallWatch::ROVA_RTMPStallWatch(std::shared_ptr<ROVA_RTMPConnectAbort> abort,
                                         std::chrono::milliseconds stall, std::chrono::milliseconds limit)
    : abort_(std::move(abort)), stall_(stall), limit_(limit) {
    if (!abort_) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to watch with: the connection is not waited for unbounded.
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s, no thread to watch the link: aborting at once", __func__);
        outcome_ = Outcome::TimedOut;
        abort_->abort();
    }
}

ROVA_RTMPStallWatch::~ROVA_RTMPStallWatch() { disarm(); }

ROVA_RTMPStallWatch::Outcome ROVA_RTMPStallWatch::disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

ROVA_RTMPStallWatch::Outcome ROVA_RTMPStallWatch::outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

std::chrono::milliseconds ROVA_RTMPStallWatch::silence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return silence_;
}

void ROVA_RTMPStallWatch::run() {
    using Clock = std::chrono::steady_clock;
    const auto armed = Clock::now();
    const auto end = armed + limit_;
    ROVA_RTMPLinkSilence link(stall_, armed);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!disarmed_) {
        const auto now = Clock::now();
        Outcome outcome = Outcome::Disarmed;
        if (link.dead(abort_->linkProgress(), now)) {
            outcome = Outcome::Stalled;
        } else if (now >= end) {
            outcome = Outcome::TimedOut;
        }
        if (outcome != Outcome::Disarmed) {
            // Still holding the lock: a disarm() that comes now waits, and then finds it done.
            outcome_ = outcome;
            silence_ = link.silence(now);
            abort_->abort();
            return;
        }
        wake_.wait_until(lock, std::min({now + kStallWatchPoll, link.earliestDeath(), end}));
    }
}

void ROVA_RTMP_SetConnectAbort(ROVA_RTMP* r, std::shared_ptr<ROVA_RTMPConnectAbort> abort) {
    if (r) r->m_connectAbort = std::move(abort);
}

bool ROVA_RTMP_ConnectCancelled(const ROVA_RTMP* r) { return r && r->m_connectAbort && r->m_connectAbort->aborted(); }

void ROVA_RTMP_SetUnsentLimit(ROVA_RTMP* r, int bytes) {
    if (!r) return;
    r->m_unsentLimit = bytes > 0 ? bytes : 0;
    if (r->m_protocolType == kTcp) {
        applyUnsentLimit(r->m_sb.sb_socket, r->m_unsentLimit);
    } else if (r->m_kelpConn && r->m_sb.sb_socket > 0) {
        // The QUIC connection's handle: its writes wait at the new bound from now on.
        KELPCLIENT_ConnSetMaxUnsent(r->m_sb.sb_socket, static_cast<size_t>(r->m_unsentLimit));
    }
}

int ROVA_RTMP_GetUnsentLimit(const ROVA_RTMP* r) { return r ? r->m_unsentLimit : 0; }

void ROVA_SetProtocolType(ROVA_RTMP* r, int type) {
    if (!r) return;
    if (type != 0 && type != 1) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s Set protocol type warning : %d, will use default tcp!", __func__, type);
    }
    r->m_protocolType = type == 1 ? kQuic : kTcp;
}

int ROVA_GetProtocolType(const ROVA_RTMP* r) { return r ? r->m_protocolType : 0; }

int ROVA_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, protocol type: %d, rtmp: %p, addr: %p, port: %d, error: %p", __func__,
                  r ? r->m_protocolType : -1, static_cast<void*>(r), static_cast<const void*>(address), port,
                  static_cast<void*>(error));
    if (!r || !address) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Create socket failed : ptr is NULL.");
        return 0;
    }
    if (r->m_protocolType == kQuic) return KELP_Connect0(r, address, static_cast<uint16_t>(r->m_quicPort)) ? 1 : 0;
    return ROVA_RTMP_Connect0(r, address, port, error);
}

int ROVA_RTMP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error) {
    if (!r || !address || !address->ai_addr) return 0;
    r->m_sb.sb_timedout = 0;
    sockaddr_storage target{};
    const socklen_t targetLen = address->ai_addrlen <= sizeof target ? address->ai_addrlen : sizeof target;
    std::memcpy(&target, address->ai_addr, targetLen);
    if (address->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(static_cast<uint16_t>(port));
    }

    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd == -1) {
        const int err = errno;
        rtmpint::setError(error, ROVA_RTMP_ERROR_CREATE_SOCKET, std::string("Failed to create socket. ") + std::strerror(err));
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, failed to create socket. Error: %d (%s)", __func__, err, std::strerror(err));
        return 0;
    }
    r->m_sb.sb_socket = fd;
    const auto& abort = r->m_connectAbort;
    if (abort && !abort->watch(fd)) {
        rtmpint::setError(error, ROVA_RTMP_ERROR_CONNECT_FAIL, "Failed to connect socket. The connect was cancelled.");
        ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, the connect was cancelled", __func__);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }

    boundRetransmitBackoff(fd);  // before the connect: its SYN retransmissions too
    const int timeout = rtmpint::effectiveTimeout(r->m_link.timeout);
    const int err = boundedConnect(fd, reinterpret_cast<const sockaddr*>(&target), targetLen, timeout);
    if (err != 0) {
        const bool cancelled = ROVA_RTMP_ConnectCancelled(r);
        const std::string why = cancelled ? std::string("The connect was cancelled.") : std::strerror(err);
        rtmpint::setError(error, ROVA_RTMP_ERROR_CONNECT_FAIL, "Failed to connect socket. " + why);
        ROVA_RTMP_Log(cancelled ? ROVA_RTMP_LOGINFO : ROVA_RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)",
                      __func__, err, why.c_str());
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    if (r->m_link.socksport) {
        // No proxy protocol is spoken.
        rtmpint::setError(error, ROVA_RTMP_ERROR_SOCKS_NEGOTIATION, "Socks negotiation failed.");
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, SOCKS negotiation failed.", __func__);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    setTimeout(fd, SO_RCVTIMEO, timeout, "receive");
    setTimeout(fd, SO_SNDTIMEO, rtmpint::effectiveTimeout(r->m_link.sendTimeout), "send");
    if (r->m_tcpNoDelay) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (r->m_unsentLimit > 0) applyUnsentLimit(fd, r->m_unsentLimit);
    return 1;
}

int RTMP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len) {
    if (!r || !data || len < 1) return -1;
    if (r->m_protocolType == kQuic) return KELP_RTMPSockBuf_Send(r, data, len);
    return ROVA_RTMPSockBuf_Send(&r->m_sb, data, len);
}

int RTMP_RTMPSockBuf_SendV(ROVA_RTMP* r, const struct iovec* pieces, int count) {
    if (!r || !pieces || count < 1) return -1;
    if (r->m_protocolType == kQuic) {
        long taken = 0;
        for (int i = 0; i < count; ++i) {
            if (pieces[i].iov_len == 0) continue;
            const int n = KELP_RTMPSockBuf_Send(r, static_cast<const char*>(pieces[i].iov_base),
                                                static_cast<int>(pieces[i].iov_len));
            if (n < 0) return taken > 0 ? static_cast<int>(taken) : -1;
            taken += n;
            if (static_cast<size_t>(n) < pieces[i].iov_len) break;
        }
        return static_cast<int>(taken);
    }
    if (r->m_sb.sb_socket < 0) return -1;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never a SIGPIPE.
    const ssize_t sent =
        r->m_closeSend ? sendClosing(r, &message) : ::sendmsg(r->m_sb.sb_socket, &message, MSG_NOSIGNAL);
    return sent > INT_MAX ? INT_MAX : static_cast<int>(sent);
}

int RTMP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p, timeout: %d", __func__, static_cast<void*>(r), timeout);
    if (!r) return -1;
    if (r->m_protocolType == kQuic) return KELP_RTMPSockBuf_Fill(r, timeout);
    // The socket's own receive timeout, set at connect, bounds the wait.
    return ROVA_RTMPSockBuf_Fill(&r->m_sb);
}

int RTMP_RTMPSockBuf_FillNoWait(ROVA_RTMP* r) {
    if (!r) return -1;
    if (r->m_protocolType == kQuic) return KELP_RTMPSockBuf_FillNoWait(r);
    return ROVA_RTMPSockBuf_FillNoWait(&r->m_sb);
}

int RTMP_RTMPSockBuf_Close(ROVA_RTMP* r) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p", __func__, static_cast<void*>(r));
    if (!r) return -1;
    r->m_sendMode = 0;
    if (r->m_protocolType == kTcp) {
        // No abort may reach the descriptor once it is closed (it may be reused at once).
        if (r->m_connectAbort) r->m_connectAbort->unwatch(r->m_sb.sb_socket);
        return ROVA_RTMPSockBuf_Close(&r->m_sb);
    }
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p", "KELP_RTMPSockBuf_Close", static_cast<void*>(r));
    r->m_quicFailure = KELP_DescribeFailure(r);
    KelpStreamEnd end = KelpStreamEnd::kNotEnded;
    ReleaseKelpConnection(&r->m_kelpConn, &end);
    r->m_kelpConn = nullptr;
    // Over QUIC the closing commands reach the server only with the end of the stream: what
    // the server has not received when the connection closes is discarded.
    if (r->m_closing == ROVA_RTMP_CLOSING_SENT && end != KelpStreamEnd::kAnswered)
        r->m_closing = end == KelpStreamEnd::kTimedOut ? ROVA_RTMP_CLOSING_TIME_UP : ROVA_RTMP_CLOSING_FAILED;
    KELPCLIENT_Terminate();
    return 0;
}
