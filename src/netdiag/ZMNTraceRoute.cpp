/*
 * Traces the route to an IPv4 host by sending UDP datagrams with growing TTLs and reading the ICMP
 * answers that routers send back, which arrive on the same socket's error queue. start() queues
 * run() on the shared serial queue; run() resolves the host, enables IP_RECVERR and calls
 * sendAndRecv() once for each TTL. sendAndRecv() sends kProbesPerHop datagrams, times each against
 * its answer and appends one formatted ZMNTraceRouteRecord line to contentString_, which finish()
 * passes to the completion on the main queue. The trace ends at maxTtl_, on a stop, when the
 * destination itself answers, or once the time budget is spent.
 */
#include <tidecast/netdiag/ZMNTraceRoute.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/printf.h>

#include "netdiag/ZMNQue.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

constexpr const char* kTag = "Rova-Network";
// Payload area for recvmsg; only the control messages are inspected.
constexpr size_t kAnswerBufferSize = 100;
// More queued answers than this at once can only be a flood; the rest wait for the next drain.
constexpr int kMaxDrain = 64;

struct Answer {
    bool fromNetwork = false;  // an ICMP message, not a local error
    in_addr from{};
};

// Reads one message from the socket's error queue: 0, EAGAIN when it is empty, or the errno.
int readAnswer(int fd, Answer* answer) {
    uint8_t data[kAnswerBufferSize];
    alignas(cmsghdr) uint8_t control[512];
    sockaddr_in name{};
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_ERRQUEUE reads queued errors, not data; an empty queue yields EAGAIN, which callers
    // treat as nothing to read.
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    *answer = Answer{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        // The offender address follows the sock_extended_err in the same control data, so both
        // must fit.
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) continue;
        sock_extended_err error;
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        // Errors raised locally have a different origin and are skipped.
        if (error.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        sockaddr_in offender;
        std::memcpy(&offender, CMSG_DATA(c) + sizeof error, sizeof offender);
        if (offender.sin_family != AF_INET) continue;
        answer->fromNetwork = true;
        // If several control messages qualify, the last one wins.
        answer->from = offender.sin_addr;
    }
    return 0;
}

// Answers that came after their datagram's wait ended would be taken for the next
// datagram's, and a pending error would fail the next send: drop them first.
void drainAnswers(int fd) {
    Answer ignored;
    // Stops at the first read that does not return 0, including EAGAIN for an empty queue, and
    // after kMaxDrain reads at most.
    for (int i = 0; i < kMaxDrain && readAnswer(fd, &ignored) == 0; ++i) {
    }
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

ZMNTraceRouteRecord::ZMNTraceRouteRecord(int64_t hop, int64_t count)
    : hop_(hop), durations_(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0) {}

// Pads with zeros or truncates to the size fixed at construction, so description() always prints
// the same number of columns.
void ZMNTraceRouteRecord::setDurations(std::vector<double> durations) {
    durations.resize(durations_.size(), 0.0);
    durations_ = std::move(durations);
}

std::string ZMNTraceRouteRecord::description() const {
    std::string line = fmt::sprintf("%ld\t", hop_);
    line += ip_ ? fmt::sprintf("%s\t", *ip_) : std::string(" \t");
    // Durations are kept in seconds: e.g. 0.0123 prints as 12.300 ms, and 0, an unanswered probe,
    // prints as *.
    for (double seconds : durations_) line += seconds > 0 ? fmt::sprintf("%.3f ms\t", seconds * 1000.0) : "*\t";
    return line;
}

ZMNTraceRouteResult::ZMNTraceRouteResult(int64_t code, std::optional<std::string> ip,
                                         std::optional<std::string> content)
    : code_(code), ip_(std::move(ip)), content_(std::move(content)) {}

// ---- probe ----------------------------------------------------------------------------------

ZMNTraceRoute::ZMNTraceRoute(std::string host, ZMNOutputDelegatePtr output, Complete complete, int64_t maxTtl)
    : host_(std::move(host)), output_(std::move(output)), complete_(std::move(complete)), maxTtl_(maxTtl),
      timings_(ZMNProbeTimings::current()) {}

std::shared_ptr<ZMNTraceRoute> ZMNTraceRoute::create(std::string host, ZMNOutputDelegatePtr output,
                                                     Complete complete, int64_t maxTtl) {
    return std::shared_ptr<ZMNTraceRoute>(
        new ZMNTraceRoute(std::move(host), std::move(output), std::move(complete), maxTtl));
}

std::shared_ptr<ZMNTraceRoute> ZMNTraceRoute::start(std::string host, ZMNOutputDelegatePtr output,
                                                    Complete complete) {
    return start(std::move(host), std::move(output), std::move(complete), kDefaultMaxTtl);
}

std::shared_ptr<ZMNTraceRoute> ZMNTraceRoute::start(std::string host, ZMNOutputDelegatePtr output,
                                                    Complete complete, int64_t maxTtl) {
    auto probe = create(std::move(host), std::move(output), std::move(complete), maxTtl);
    ZMNQue::async_run_serial([probe] { probe->run(); });
    return probe;
}

void ZMNTraceRoute::stop() { stop_.raise(); }

// Any non-zero value raises the stop; zero does nothing.
void ZMNTraceRoute::setStopped(int64_t stopped) {
    if (stopped != 0) stop_.raise();
}

ZMNOutputDelegatePtr ZMNTraceRoute::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

void ZMNTraceRoute::setOutput(ZMNOutputDelegatePtr output) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = std::move(output);
}

std::string ZMNTraceRoute::contentString() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentString_;
}

void ZMNTraceRoute::setContentString(std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentString_ = std::move(content);
}

void ZMNTraceRoute::write(const std::string& line) const {
    if (auto out = output()) out->write(line);
}

// Without a completion nothing is posted; the result is copied into the main-queue lambda.
void ZMNTraceRoute::finish(int64_t code, std::optional<std::string> ip, std::optional<std::string> content) {
    if (!complete_) return;
    ZMNTraceRouteResult result(code, std::move(ip), std::move(content));
    ZMNQue::async_run_main([complete = complete_, result] { complete(result); });
}

int ZMNTraceRoute::sendAndRecv(int sendSock, int recvSock, const sockaddr_in& addr, int ttl, in_addr_t* ip) {
    // Record and durations hold one slot per probe; a slot that gets no answer stays 0 and prints
    // as *.
    ZMNTraceRouteRecord record(ttl, kProbesPerHop);
    std::vector<double> durations(kProbesPerHop, 0.0);
    int failure = 0;
    bool end = false;
    for (int i = 0; i < kProbesPerHop && !end; ++i) {
        drainAnswers(recvSock);
        const uint64_t sentAt = platform::Clock::monotonicNs();
        // The same fixed datagram goes out each time; only the TTL set by run() changes between
        // hops.
        const ssize_t sent = ::sendto(sendSock, kDatagram, kDatagramSize, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // A failed or short send ends the hop early: the remaining slots stay unanswered and
        // failure is returned.
        if (sent != static_cast<ssize_t>(kDatagramSize)) {
            failure = sent < 0 ? errno : EMSGSIZE;
            RVLogError(kTag, "error %s", std::strerror(failure));
            write(fmt::sprintf("send error %s\n", std::strerror(failure)));
            break;
        }
        // Each probe gets its own traceProbeWait window, counted from after its send.
        const auto deadline = std::chrono::steady_clock::now() + timings_.traceProbeWait;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // With events 0 the wait is woken by queued errors, since poll reports POLLERR without
            // being asked for it.
            const auto waited = stop_.wait(recvSock, 0, std::max(left, std::chrono::milliseconds(0)));
            if (waited == zmn::StopSignal::Wait::Stopped) {
                end = true;
                break;
            }
            if (waited == zmn::StopSignal::Wait::TimedOut) {  // no answer: the slot stays 0
                // A time-out moves on to the next probe unless a stop arrived in the meantime.
                end = stopped();
                break;
            }
            Answer answer;
            // A failed poll passes its errno on directly; otherwise one queued answer is read.
            const int rc = waited == zmn::StopSignal::Wait::Failed ? errno : readAnswer(recvSock, &answer);
            if (rc == EAGAIN) {
                // Woken with an empty queue: clear a stray pending error so the next wait
                // does not return at once again.
                int pending = 0;
                socklen_t length = sizeof pending;
                ::getsockopt(recvSock, SOL_SOCKET, SO_ERROR, &pending, &length);
                continue;
            }
            if (rc != 0) {
                failure = rc;
                write(fmt::sprintf("recv error %s\n", std::strerror(rc)));
                end = true;
                break;
            }
            if (!answer.fromNetwork) continue;  // a local error, not an answer
            // Stored in seconds, as description() expects; e.g. 12.3 ms elapsed becomes 0.0123.
            durations[static_cast<size_t>(i)] = zmn::elapsedMs(sentAt) / 1000.0;
            record.setIp(zmn::dotted(answer.from));
            *ip = answer.from.s_addr;
            // One answer ends the wait for this probe; the next probe follows unless a stop came
            // in.
            end = stopped();
            break;
        }
    }
    record.setDurations(std::move(durations));
    // The line is written and appended even when the hop got no answer or a send failed.
    const std::string line = fmt::sprintf("%s\n", record.description());
    write(line);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Appended under mutex_, because contentString() may be read from another thread.
        contentString_ += line;
    }
    return failure;
}

void ZMNTraceRoute::run() {
    write(fmt::sprintf("traceroute to %s ...\n", host_));
    bool literal = false;
    const auto address = zmn::resolveIPv4(host_, &literal);
    if (!address) {
        write("Problem accessing the DNS");
        finish(kZMNHostNotResolved, std::nullopt, std::nullopt);
        return;
    }
    const std::string ip = zmn::dotted(*address);
    if (!literal) write(fmt::sprintf("traceroute to ip %s ...\n", ip));
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kPort);
    destination.sin_addr = *address;

    // One UDP socket sends the datagrams and receives the ICMP answers on its error queue.
    zmn::ScopedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int on = 1;
    // IP_RECVERR is what puts ICMP answers on the error queue; without it nothing could be read,
    // so a setup failure ends the trace and still reports the resolved IP.
    if (!sock.valid() || ::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        RVLogError(kTag, "fcntl socket error!");
        finish(kZMNSocketSetupFailed, ip, std::nullopt);
        return;
    }

    const uint64_t startNs = platform::Clock::monotonicNs();
    // Starts at 0 and then holds the source of the latest answer from any hop.
    in_addr_t lastAnswer = 0;
    for (int64_t ttl = 1;;) {
        // The TTL is clamped to int range for setsockopt; a failed set is only logged and the hop
        // is probed anyway.
        const int hop = static_cast<int>(std::min<int64_t>(ttl, std::numeric_limits<int>::max()));
        if (::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &hop, sizeof hop) != 0) {
            RVLogError(kTag, "errro %s\n", std::strerror(errno));
        }
        sendAndRecv(sock.get(), sock.get(), destination, hop, &lastAnswer);
        ++ttl;
        // The body runs before the check: e.g. maxTtl_ 30 probes hops 1 to 30, and a maxTtl_ of 0
        // or less still probes hop 1. An answer from the destination address itself means the path
        // is complete.
        if (ttl > maxTtl_ || stopped() || lastAnswer == destination.sin_addr.s_addr) break;
        // traceBudget is in milliseconds and is checked only between hops, so the last hop may run
        // past it.
        if (zmn::elapsedMs(startNs) > static_cast<double>(timings_.traceBudget.count())) break;
    }
    // Any stop reports kZMNRequestStoped, but the lines gathered so far are still delivered.
    finish(stopped() ? kZMNRequestStoped : kZMNSuccess, ip, contentString());
}
