/*
 * Sends ICMP echo requests to one IPv4 host and reports each reply's size, TTL and time, then a
 * summary with loss and round-trip statistics. start() queues run() on the probes' shared serial
 * queue, so a ping waits behind earlier serial probes. Each exchange opens an unprivileged ICMP
 * datagram socket, sends one packet from makePacket() through sendPacket(), and waits in ping()
 * for a reply that validateReply() accepts, with stop_ able to wake any wait. run() ends at the
 * first failed exchange or after count_ exchanges, then builds the result with buildResult() and
 * posts it to the main queue.
 */
#include <tidecast/netdiag/ZMNPing.h>

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/printf.h>

#include "netdiag/ZMNQue.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

constexpr const char* kTag = "Rova-Network";
// The kernel hands echo replies over without their IP header; the sizes written count a
// header without options, as a reply read with its header would have.
constexpr int kIPv4HeaderSize = 20;
constexpr size_t kICMPHeaderSize = 8;
// snprintf writes at most this many payload bytes after the header, its terminating zero included.
constexpr size_t kPayloadLimit = 100;

// Reads a network-order 16-bit field; e.g. bytes 0x12 0x34 give 0x1234.
uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void writeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Keeps the low 16 bits of one random_device draw; the value is the preferred echo identifier for
// a whole run.
uint16_t randomIdentifier() {
    std::random_device device;
    return static_cast<uint16_t>(device() & 0xffff);
}

// An ICMP datagram socket that reports the reply TTL, bound to `identifier` when it is free.
int openEchoSocket(uint16_t identifier, int64_t* code) {
    // On failure errno is handed up through *code and becomes the exchange's result code.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        *code = errno;
        RVLogWarn(kTag, "ping: cannot open an ICMP socket: %s (net.ipv4.ping_group_range must include the "
                        "process's group)", std::strerror(errno));
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(identifier);
    // Another socket may hold the identifier: the kernel then picks one at the first send.
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

// The echo identifier the kernel gives the socket's requests (its bound "port").
uint16_t socketIdentifier(int fd, uint16_t fallback) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Falls back to the requested identifier when the name cannot be read or no port is bound yet.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_port == 0) return fallback;
    return ntohs(local.sin_port);
}

}  // namespace

// ---- result ---------------------------------------------------------------------------------

ZMNPingResult::ZMNPingResult(int64_t code, std::optional<std::string> ip, uint64_t size, double maxRtt, double minRtt,
                             double avgRtt, int64_t loss, int64_t count, double totalTime, double stddev)
    : code_(code), ip_(std::move(ip)), size_(size), maxRtt_(maxRtt), minRtt_(minRtt), avgRtt_(avgRtt), loss_(loss),
      count_(count), totalTime_(totalTime), stddev_(stddev) {}

std::string ZMNPingResult::description() const {
    // Failures other than a stop get a one-line message; a stopped run still prints its partial
    // statistics.
    if (code_ != kZMNSuccess && code_ != kZMNRequestStoped) return fmt::sprintf("ping failed %ld", code_);
    const int64_t sent = loss_ + count_;
    // Transmitted is received plus lost; e.g. 3 received and 1 lost give 4 transmitted and 25
    // percent loss. With nothing sent the loss is 0 instead of a division by zero.
    const double lossPercent = sent > 0 ? static_cast<double>(loss_) * 100.0 / static_cast<double>(sent) : 0.0;
    return fmt::sprintf("%d packets transmitted, %ld packets received, %f packet loss time %fms\n"
                        " round-trip min/avg/max/stddev = %.3f/%.3f/%.3f/%.3f ms",
                        sent, count_, lossPercent, totalTime_, minRtt_, avgRtt_, maxRtt_, stddev_);
}

// ---- probe ----------------------------------------------------------------------------------

ZMNPing::ZMNPing(std::string host, uint64_t size, ZMNOutputDelegatePtr output, Complete complete, int64_t interval,
                 int64_t count)
    : host_(std::move(host)), size_(size), output_(std::move(output)), complete_(std::move(complete)),
      interval_(interval), count_(count), timings_(ZMNProbeTimings::current()) {}

std::shared_ptr<ZMNPing> ZMNPing::create(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                         Complete complete, int64_t interval, int64_t count) {
    return std::shared_ptr<ZMNPing>(
        new ZMNPing(std::move(host), size, std::move(output), std::move(complete), interval, count));
}

std::shared_ptr<ZMNPing> ZMNPing::start(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                        Complete complete) {
    return start(std::move(host), size, std::move(output), std::move(complete), kDefaultInterval, kDefaultCount);
}

std::shared_ptr<ZMNPing> ZMNPing::start(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                        Complete complete, int64_t interval, int64_t count) {
    auto probe = create(std::move(host), size, std::move(output), std::move(complete), interval, count);
    // On the serial queue this ping starts only after earlier queued probes have finished.
    ZMNQue::async_run_serial([probe] { probe->run(); });
    return probe;
}

// Raising the signal wakes a wait in ping() or a pause in run() at once when the eventfd exists.
void ZMNPing::stop() { stop_.raise(); }

// false is ignored: a raised stop cannot be cleared.
void ZMNPing::setStopped(bool stopped) {
    if (stopped) stop_.raise();
}

// output_ can be replaced from another thread while run() writes, so both accessors take
// outputMutex_ and write() works on a copy of the pointer.
ZMNOutputDelegatePtr ZMNPing::output() const {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return output_;
}

void ZMNPing::setOutput(ZMNOutputDelegatePtr output) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    output_ = std::move(output);
}

void ZMNPing::write(const std::string& line) const {
    if (auto out = output()) out->write(line);
}

ZMNPing::Packet ZMNPing::makePacket(uint16_t identifier, uint16_t seq) {
    Packet packet{};
    // Type echo request, code 0; bytes 2 and 3 are still zero from value-initialisation when the
    // checksum is computed at the end.
    packet[0] = ICMP_ECHO;
    packet[1] = 0;
    writeBE16(&packet[4], identifier);
    writeBE16(&packet[6], seq);
    // The payload carries the sequence number as text after the 8-byte header; the rest of the
    // buffer stays zero.
    std::snprintf(reinterpret_cast<char*>(&packet[kICMPHeaderSize]), kPayloadLimit, "zemba ping test %d",
                  static_cast<int>(seq));
    // The checksum covers the whole buffer and is written big-endian into bytes 2 and 3.
    writeBE16(&packet[2], zmn::internetChecksum(packet));
    return packet;
}

int64_t ZMNPing::validateReply(std::span<const uint8_t> reply, uint16_t identifier, uint16_t seq) {
    if (reply.size() < kICMPHeaderSize) return kZMNInvalidPingResponse;
    // The checksum is recomputed over a copy with its own field zeroed, as the sender computed it;
    // a reply whose bytes 2 and 3 differ from that sum is rejected.
    std::vector<uint8_t> copy(reply.begin(), reply.end());
    copy[2] = copy[3] = 0;
    if (zmn::internetChecksum(copy) != readBE16(&reply[2])) return kZMNInvalidPingResponse;
    if (reply[0] != ICMP_ECHOREPLY || reply[1] != 0) return kZMNInvalidPingResponse;
    // The caller passes the socket's bound identifier, which the kernel places in requests sent on
    // an ICMP datagram socket.
    if (readBE16(&reply[4]) != identifier) return kZMNInvalidPingResponse;
    // A late reply to an earlier exchange is accepted; one from the future is not.
    if (readBE16(&reply[6]) > seq) return kZMNInvalidPingResponse;
    return kZMNSuccess;
}

int ZMNPing::sendPacket(const Packet& packet, int sock, const sockaddr_in& target) {
    // The requested size is clamped to [kMinSize, kMaxSize] and stored back, so size() afterwards
    // reports the size actually used.
    const uint64_t size = std::clamp<uint64_t>(size_.load(), kMinSize, kMaxSize);
    size_.store(size);
    // Also capped at the buffer's own size.
    const size_t length = std::min<size_t>(size, packet.size());
    ssize_t sent = ::sendto(sock, packet.data(), length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                            sizeof target);
    if (sent < 0) return errno;
    // A short send is reported as EMSGSIZE; 0 means the whole packet left.
    return sent == static_cast<ssize_t>(length) ? 0 : EMSGSIZE;
}

// Waits up to pingReplyTimeout for one reply and returns kZMNSuccess, kZMNRequestStoped, EAGAIN on
// time-out, validateReply()'s code or an errno.
int64_t ZMNPing::ping(const sockaddr_in& /*target*/, uint16_t seq, uint16_t identifier, int sock, int* ttl,
                      int* size) {
    std::vector<uint8_t> buffer(kZMNPacketBufferSize);
    // Room for several control messages; only the IP_TTL one is used.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int)) * 4];
    const auto deadline = std::chrono::steady_clock::now() + timings_.pingReplyTimeout;
    for (;;) {
        // The time left is recomputed on every pass, so wake-ups without a datagram do not extend
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        switch (stop_.wait(sock, POLLIN, std::max(left, std::chrono::milliseconds(0)))) {
            case zmn::StopSignal::Wait::Stopped: return kZMNRequestStoped;
            case zmn::StopSignal::Wait::TimedOut: return EAGAIN;  // what a receive time-out reports
            case zmn::StopSignal::Wait::Failed: return errno;
            case zmn::StopSignal::Wait::Ready: break;
        }
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Non-blocking read: poll reported the socket readable, but the datagram may be gone by
        // now, which the EAGAIN branch handles.
        const ssize_t n = ::recvmsg(sock, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;  // woken without a datagram
            return errno;
        }
        if (n == 0) return EPIPE;
        const int64_t check = validateReply(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                                            identifier, seq);
        // A datagram that fails validation ends the exchange with its code instead of waiting for
        // another one.
        if (check != kZMNSuccess) return check;
        int replyTtl = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            // The cmsg_len check guards the copy of the int TTL; without that control message the
            // TTL stays 0.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&replyTtl, CMSG_DATA(c), sizeof replyTtl);
            }
        }
        if (ttl) *ttl = replyTtl;
        // Adds the 20-byte header the kernel strips; e.g. a 64-byte ICMP reply is reported as 84
        // bytes.
        if (size) *size = static_cast<int>(n) + kIPv4HeaderSize;
        return kZMNSuccess;
    }
}

ZMNPingResult ZMNPing::buildResult(int64_t code, std::optional<std::string> ip, std::span<const double> durations,
                                   int64_t count, int64_t loss, double totalTime) const {
    // A failure other than a stop counts as one attempt with one loss and zero timings.
    if (code != kZMNSuccess && code != kZMNRequestStoped) {
        return ZMNPingResult(code, std::move(ip), size(), 0, 0, 0, 1, 1, totalTime, 0);
    }
    // count is clamped to at least 0 and to the number of durations, so first(n) cannot run past
    // the span.
    const size_t n = std::min(durations.size(), static_cast<size_t>(std::max<int64_t>(count, 0)));
    const zmn::TimeStats s = zmn::timeStats(durations.first(n));
    return ZMNPingResult(code, std::move(ip), size(), s.max, s.min, s.avg, loss, static_cast<int64_t>(n), totalTime,
                         s.stddev);
}

void ZMNPing::run() {
    const uint64_t startNs = platform::Clock::monotonicNs();
    bool literal = false;
    const auto address = zmn::resolveIPv4(host_, &literal);
    // A lookup failure reports kZMNHostNotResolved with zero loss and count, unlike buildResult's
    // failure path, which reports one loss.
    if (!address) {
        write("Problem accessing the DNS");
        if (complete_) {
            ZMNPingResult result(kZMNHostNotResolved, std::nullopt, size(), 0, 0, 0, 0, 0, 0, 0);
            ZMNQue::async_run_main([complete = complete_, result] { complete(result); });
        }
        return;
    }
    const std::string ip = zmn::dotted(*address);
    // A literal address is not echoed back as a resolved one.
    if (!literal) write(fmt::sprintf("ping to ip %s ...\n", ip));

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = *address;
    // One identifier for the whole run; every new socket tries to bind it again.
    const uint16_t identifier = randomIdentifier();
    std::vector<double> durations;
    int64_t loss = 0;
    int64_t code = kZMNSuccess;
    for (int64_t i = 0;; ++i) {
        const uint64_t exchangeStart = platform::Clock::monotonicNs();
        // Sequence numbers wrap at 65536 while i keeps counting for the printed icmp_seq.
        const auto seq = static_cast<uint16_t>(i & 0xffff);
        int ttl = 0, replySize = 0;
        // A new socket for each exchange, closed by ScopedFd at the end of the iteration; if it
        // cannot be opened, code holds the errno and the exchange counts as lost.
        zmn::ScopedFd sock(openEchoSocket(identifier, &code));
        if (sock.valid()) {
            code = sendPacket(makePacket(identifier, seq), sock.get(), target);
            if (code == kZMNSuccess) {
                // Replies are checked against the identifier the kernel actually bound, which
                // differs from identifier when another socket already held it.
                code = ping(target, seq, socketIdentifier(sock.get(), identifier), sock.get(), &ttl, &replySize);
            }
        }
        // The time covers opening the socket, sending and waiting, not only the network round
        // trip.
        const double ms = zmn::elapsedMs(exchangeStart);
        if (code == kZMNSuccess) {
            write(fmt::sprintf("%d bytes from %s: icmp_seq=%ld ttl=%d time=%f ms\n", replySize, ip, i, ttl, ms));
            durations.push_back(ms);
        } else if (code != kZMNRequestStoped) {
            write(fmt::sprintf("Request timeout for icmp_seq %ld\n", i));
            ++loss;
        }
        // The pause happens only between successful exchanges, and a stop cuts it short.
        if (code == kZMNSuccess && !stopped()) stop_.pause(timings_.pingPause);
        // The loop continues only while all three hold; e.g. count_ 5 runs i = 0 to 4 and ends
        // after the fifth success, and a count_ of 0 or less still runs one exchange.
        if (!(i + 1 < count_ && code == kZMNSuccess && !stopped())) break;
    }

    if (!complete_) return;
    // A stop raised at any point makes the run report kZMNRequestStoped, even after a failed
    // exchange, so the statistics path is used.
    const int64_t finalCode = stopped() ? kZMNRequestStoped : code;
    ZMNPingResult result = buildResult(finalCode, ip, durations, static_cast<int64_t>(durations.size()), loss,
                                       zmn::elapsedMs(startNs));
    // The summary line is written on this queue before the completion is posted.
    write(result.description());
    // The result is copied into the lambda, so the completion can run on the main queue after
    // run() has returned.
    ZMNQue::async_run_main([complete = complete_, result] { complete(result); });
}
