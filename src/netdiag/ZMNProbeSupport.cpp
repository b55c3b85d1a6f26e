/*
 * Provides the helpers the network probes share: a process-wide set of timings, IPv4 resolution
 * and formatting, the Internet checksum, timing statistics, and StopSignal, which lets one thread
 * interrupt another's blocking wait. Each probe copies ZMNProbeTimings::current() when it is
 * constructed, so setCurrent() affects only probes built afterwards. StopSignal pairs an atomic
 * flag with an eventfd that is polled next to the probe's socket, so raise() wakes a waiting probe
 * at once instead of at its time-out.
 */
#include <tidecast/netdiag/ZMNProbeSupport.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <tidecast/netdiag/ZMNProbe.h>
#include "platform/dns/ZMIP.h"
#include "platform/dns/ZMResolver.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

std::mutex g_timingsMutex;
ZMNProbeTimings g_timings;

}  // namespace

ZMNProbeTimings ZMNProbeTimings::current() {
    std::lock_guard<std::mutex> lock(g_timingsMutex);
    // Returned by value under the lock, so a caller never sees a half-written set.
    return g_timings;
}

void ZMNProbeTimings::setCurrent(const ZMNProbeTimings& timings) {
    // Bounded so that no deadline computed from them can overflow the clock.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    ZMNProbeTimings bounded = timings;
    for (auto* t : {&bounded.pingReplyTimeout, &bounded.pingPause, &bounded.tcpConnectTimeout, &bounded.tcpPause,
                    &bounded.traceProbeWait, &bounded.traceBudget, &bounded.httpTimeout}) {
        *t = std::clamp(*t, std::chrono::milliseconds(0), kLongest);
    }
    std::lock_guard<std::mutex> lock(g_timingsMutex);
    g_timings = bounded;
}

namespace zmn {

std::optional<in_addr> resolveIPv4(const std::string& host, bool* literal) {
    if (literal) *literal = false;
    in_addr address{};
    // Literal addresses skip DNS and set *literal.
    if (ZMIP::isIPv4Literal(host) && ::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        if (literal) *literal = true;
        return address;
    }
    if (host.empty()) return std::nullopt;
    // Only IPv4 records are requested; the first A record whose value parses is used, and records
    // of any other type are skipped.
    auto records = ZMResolver::systemResolver()->query(host, ZMNetworkInfo::withStack(ZMNetworkInfo::Stack::IPv4));
    for (const auto& record : records) {
        if (record.type == ZMRecord::A && ::inet_pton(AF_INET, record.value.c_str(), &address) == 1) return address;
    }
    return std::nullopt;
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

uint16_t internetChecksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    // Sums big-endian 16-bit words, and a final odd byte counts as the high half of a word: e.g.
    // {0x08, 0x00, 0x01} sums 0x0800 + 0x0100 = 0x0900 and returns 0xF6FF.
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

TimeStats timeStats(std::span<const double> times) {
    TimeStats s;
    if (times.empty()) return s;
    double sum = 0, squares = 0;
    s.min = times.front();
    for (double t : times) {
        s.max = std::max(s.max, t);
        s.min = std::min(s.min, t);
        sum += t;
        squares += t * t;
    }
    // Population statistics: e.g. times of 1 and 3 ms give avg 2 and stddev sqrt(5 - 4) = 1.
    const double n = static_cast<double>(times.size());
    s.avg = sum / n;
    // Equal times can leave a rounding residue just below zero.
    s.stddev = std::sqrt(std::max(0.0, squares / n - s.avg * s.avg));
    return s;
}

double elapsedMs(uint64_t startNs) {
    const uint64_t now = platform::Clock::monotonicNs();
    // A clock that has not moved past the start gives 0 instead of wrapping the unsigned
    // difference.
    return now > startNs ? static_cast<double>(now - startNs) / 1e6 : 0.0;
}

StopSignal::StopSignal() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without the eventfd a stop is noticed only when the current poll slice ends.
    if (eventFd_ < 0) RVLogError("Rova-Network", "probe: no wake-up descriptor (%s); stop waits for the current step",
                                 std::strerror(errno));
}

StopSignal::~StopSignal() {
    if (eventFd_ >= 0) ::close(eventFd_);
}

void StopSignal::raise() {
    raised_.store(true, std::memory_order_release);
    if (eventFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);  // the counter only grows: never blocks
    }
}

StopSignal::Wait StopSignal::wait(int fd, short events, std::chrono::milliseconds timeout, short* revents) const {
    // A wait on the kernel runs in real time whatever clock the library reads, so its
    // deadline is kept on the steady clock.
    using Steady = std::chrono::steady_clock;
    if (revents) *revents = 0;
    const auto deadline = Steady::now() + std::max(timeout, std::chrono::milliseconds(0));
    pollfd fds[2] = {{fd, events, 0}, {eventFd_, POLLIN, 0}};
    // With no socket, polling starts at the eventfd slot; with neither descriptor, count is 0 and
    // poll just sleeps for the slice.
    pollfd* first = fd >= 0 ? fds : fds + 1;
    const nfds_t count = (fd >= 0 ? 1 : 0) + (eventFd_ >= 0 ? 1 : 0);
    for (;;) {
        if (raised()) return Wait::Stopped;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
        // Polls in slices of at most 60 seconds so the int timeout cannot overflow; the loop keeps
        // going until the deadline.
        const int slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(first, count, slice);
        // EINTR is not a failure: the loop recomputes the time left and polls again.
        if (n < 0 && errno != EINTR) return Wait::Failed;
        if (raised()) return Wait::Stopped;
        // Only the caller's descriptor can make the wait Ready; poll reports POLLERR and POLLHUP
        // on it even when events is 0.
        if (n > 0 && fd >= 0 && fds[0].revents != 0) {
            if (revents) *revents = fds[0].revents;
            return Wait::Ready;
        }
        if (Steady::now() >= deadline) return Wait::TimedOut;
    }
}

bool StopSignal::pause(std::chrono::milliseconds duration) const {
    // Returns false only when a stop ends the pause.
    return wait(-1, 0, duration) != Wait::Stopped;
}

ScopedFd::~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zmn
