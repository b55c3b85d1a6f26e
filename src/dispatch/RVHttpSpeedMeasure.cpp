/*
 * Times one HTTP upload probe over a raw non-blocking TCP socket and turns the durations into
 * whole milliseconds. measure() checks the probe host and the URL, resolves the host through the
 * given DNS manager, connects, sends a POST head followed by zero bytes, and reads the start of
 * the reply. Each phase gets its own monotonic deadline from deadlineAfter() and waits with
 * waitFor(). The connect time runs from before connect to after it, and the send time from there
 * until the reply's start or the peer's close; any failing step returns nullopt.
 */
#include "dispatch/RVHttpSpeedMeasure.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "platform/runtime/LogTags.h"
#include "platform/dns/ZMDnsManager.h"
#include "platform/dns/ZMIP.h"
#include "platform/dns/ZMResolverProtocol.h"
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

// Truncates toward zero, so 0.0125 s gives 12 ms and 1.9999 s gives 1999 ms.
uint64_t toMs(double seconds) {
    if (!(seconds > 0)) return 0;  // negative and NaN give 0, never a wrapped value
    return static_cast<uint64_t>(std::trunc(seconds * 1000.0));
}

// A clock reading that went backwards or stood still gives 0 rather than a wrapped difference;
// readings 1,500,000 ns apart give 0.0015 s.
double secondsBetween(uint64_t fromNs, uint64_t toNs) {
    return toNs > fromNs ? static_cast<double>(toNs - fromNs) / 1e9 : 0.0;
}

// Owns one descriptor and closes it on every return path; a negative descriptor from a failed
// socket() is never closed, and copying is forbidden so the close happens once.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` until `deadlineNs` (monotonic); false when the time ran out or poll failed.
bool waitFor(int fd, short events, uint64_t deadlineNs) {
    for (;;) {
        const uint64_t now = platform::Clock::monotonicNs();
        if (now >= deadlineNs) return false;
        // Rounds up so that a remainder under a millisecond still waits: 1,500,000 ns left gives 2
        // ms. Each poll is capped at 60 s, and the loop then checks the deadline again.
        const uint64_t leftMs = (deadlineNs - now + 999'999) / 1'000'000;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(leftMs, 60'000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        // A FakeClock does not move while we wait: give up once real time ran out too.
        if (r == 0 && platform::Clock::isFake()) return false;
    }
}

uint64_t deadlineAfter(std::chrono::milliseconds limit) {
    // A limit of zero or less still gives 1 ms, and 10,000 ms becomes now plus 10,000,000,000 ns.
    // Each call starts from the current time, so connect, send and read each get a separate
    // budget.
    return platform::Clock::monotonicNs() + static_cast<uint64_t>(std::max<int64_t>(limit.count(), 1)) * 1'000'000ull;
}

}  // namespace

RVHttpSpeedMeasureResult::RVHttpSpeedMeasureResult(std::string domain, std::string ip, double connectSeconds,
                                                   double sendSeconds)
    : connectDuration_(toMs(connectSeconds)),
      sendDuration_(toMs(sendSeconds)),
      domain_(std::move(domain)),
      ip_(std::move(ip)) {}

bool RVHttpSpeedMeasure::isValidProbeHost(const std::string& host) {
    return ZMResolverProtocol::isQueryableName(host) || ZMIP::isIPLiteral(host);
}

std::optional<RVHttpSpeedMeasureResult> RVHttpSpeedMeasure::measure(const std::string& urlText, uint64_t size,
                                                                    const std::shared_ptr<ZMDnsManager>& dns,
                                                                    std::chrono::milliseconds timeLimit) {
    const std::string probeHost = platform::Settings::current().speedProbeHost;
    if (!isValidProbeHost(probeHost) || !dns) return std::nullopt;
    auto url = platform::URL::parse(urlText);
    if (!url || url->scheme() != "http" || url->host().empty()) return std::nullopt;
    // A URL without a port goes to port 80, and an explicit port 0 is refused.
    const uint16_t port = url->port().value_or(80);
    if (port == 0) return std::nullopt;

    // 2. The address: the first answer, used only as an IP literal.
    auto answers = dns->query(url->host());
    if (answers.empty() || !ZMIP::isIPLiteral(answers.front())) return std::nullopt;
    const std::string ip = answers.front();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // This is a numeric-only lookup: the answer is already an IP literal and the port is a number,
    // so getaddrinfo only builds the socket address and makes no DNS query.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, &::freeaddrinfo);

    // 3. A non-blocking socket: every phase waits with poll against its own deadline.
    Socket sock(::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return std::nullopt;

    // 4. Connect (the port is part of the resolved address, IPv6 included).
    const uint64_t t0 = platform::Clock::monotonicNs();
    if (::connect(sock.fd(), info->ai_addr, info->ai_addrlen) != 0) {
        // A non-blocking connect normally returns EINPROGRESS; any other error ends the probe.
        if (errno != EINPROGRESS) return std::nullopt;
        if (!waitFor(sock.fd(), POLLOUT, deadlineAfter(timeLimit))) return std::nullopt;
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writability only says that the attempt finished; SO_ERROR tells whether it succeeded,
        // and a refused connection, for example, shows up here.
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) return std::nullopt;
    }

    // 5, 6. The request and the zero body, each send going on where the last one stopped.
    const uint64_t t1 = platform::Clock::monotonicNs();
    const std::string head =
        fmt::format("POST /ping HTTP/1.1\r\nHost: {}:{}\r\nContent-Length: {}\r\n\r\n", probeHost, port, size);
    // One shared block of zeros is sent again and again, so a 65,536-byte body goes out in chunks
    // of at most 16,384 bytes.
    static const char zeros[16384] = {};
    const uint64_t total = head.size() + size;
    uint64_t sent = 0;
    const uint64_t sendDeadline = deadlineAfter(timeLimit);
    while (sent < total) {
        const char* data;
        size_t chunk;
        if (sent < head.size()) {
            data = head.data() + sent;
            chunk = head.size() - sent;
        } else {
            data = zeros;
            chunk = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, total - sent));
        }
        ssize_t n = ::send(sock.fd(), data, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
        } else if (n == 0) {
            break;  // the socket takes nothing more: the sending ends
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // When the send buffer is full, the loop waits for room, but only until the single
            // deadline of the send phase.
            if (!waitFor(sock.fd(), POLLOUT, sendDeadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }

    // 7. The start of the reply, or the peer's close.
    char reply[kReplyBytes];
    size_t got = 0;
    const uint64_t readDeadline = deadlineAfter(timeLimit);
    // Reading stops after kReplyBytes (96) bytes or when the peer closes; the content of the reply
    // is not examined.
    while (got < sizeof reply) {
        ssize_t n = ::recv(sock.fd(), reply + got, sizeof reply - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(sock.fd(), POLLIN, readDeadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    const uint64_t t2 = platform::Clock::monotonicNs();
    // The URL's host stands as the domain here; httpMeasure() replaces it with the line name.
    return RVHttpSpeedMeasureResult(url->host(), ip, secondsBetween(t0, t1), secondsBetween(t1, t2));
}
