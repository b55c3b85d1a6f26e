/*
 * Measures TCP connect times to one host and port, writing a line for each attempt and delivering
 * statistics to a completion callback on the main queue. start() runs run() on the global dispatch
 * queue; run() resolves the host, then repeats connect() until count_ attempts are done, an
 * attempt fails or the probe is stopped. Each connect() opens a non-blocking socket, waits on
 * stop_ for it to become writable and reads SO_ERROR for the outcome, closing the socket when the
 * attempt returns. The completion lambdas capture shared_from_this(), so the probe outlives run().
 */
#include <tidecast/netdiag/ZMNTcpPing.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/printf.h>

#include "netdiag/ZMNQue.h"
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

// ---- result ---------------------------------------------------------------------------------

ZMNTcpPingResult::ZMNTcpPingResult(int64_t code, std::optional<std::string> ip, double maxTime, double minTime,
                                   double avgTime, int64_t loss, int64_t count, double totalTime, double stddev)
    : code_(code), ip_(std::move(ip)), maxTime_(maxTime), minTime_(minTime), avgTime_(avgTime), loss_(loss),
      count_(count), totalTime_(totalTime), stddev_(stddev) {}

std::string ZMNTcpPingResult::description() const {
    // Only a failure other than a stop hides the times; a stopped run still prints its partial
    // min/avg/max.
    if (code_ != kZMNSuccess && code_ != kZMNRequestStoped) return fmt::sprintf("tcp connect failed %ld", code_);
    return fmt::sprintf("tcp connect min/avg/max = %.3f/%.3f/%.3fms", minTime_, avgTime_, maxTime_);
}

// ---- probe ----------------------------------------------------------------------------------

ZMNTcpPing::ZMNTcpPing(std::string host, uint64_t port, ZMNOutputDelegatePtr output, Complete complete,
                       int64_t count)
    : host_(std::move(host)), port_(port), output_(std::move(output)), complete_(std::move(complete)), count_(count),
      timings_(ZMNProbeTimings::current()) {}

std::shared_ptr<ZMNTcpPing> ZMNTcpPing::create(std::string host, uint64_t port, ZMNOutputDelegatePtr output,
                                               Complete complete, int64_t count) {
    return std::shared_ptr<ZMNTcpPing>(
        new ZMNTcpPing(std::move(host), port, std::move(output), std::move(complete), count));
}

std::shared_ptr<ZMNTcpPing> ZMNTcpPing::start(std::string host, ZMNOutputDelegatePtr output, Complete complete) {
    return start(std::move(host), kDefaultPort, kDefaultCount, std::move(output), std::move(complete));
}

std::shared_ptr<ZMNTcpPing> ZMNTcpPing::start(std::string host, uint64_t port, int64_t count,
                                              ZMNOutputDelegatePtr output, Complete complete) {
    auto probe = create(std::move(host), port, std::move(output), std::move(complete), count);
    platform::DispatchQueue::global()->async([probe] { probe->run(); });
    return probe;
}

void ZMNTcpPing::stop() { stop_.raise(); }

void ZMNTcpPing::setStopped(bool stopped) {
    if (stopped) stop_.raise();
}

ZMNOutputDelegatePtr ZMNTcpPing::output() const { return output_; }

void ZMNTcpPing::write(const std::string& line) const {
    if (output_) output_->write(line);
}

int64_t ZMNTcpPing::connect(const sockaddr_in& address) {
    zmn::ScopedFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!sock.valid()) return errno;
    int on = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // An immediate connect succeeds without waiting.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return kZMNSuccess;
    if (errno != EINPROGRESS) return errno;
    // Writability marks the end of the handshake whether or not it succeeded; the outcome is read
    // from SO_ERROR below.
    switch (stop_.wait(sock.get(), POLLOUT, timings_.tcpConnectTimeout)) {
        case zmn::StopSignal::Wait::Stopped: return kZMNRequestStoped;
        case zmn::StopSignal::Wait::TimedOut: return ETIMEDOUT;
        case zmn::StopSignal::Wait::Failed: return errno;
        case zmn::StopSignal::Wait::Ready: break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    // 0 means connected; otherwise the socket's pending error, such as ECONNREFUSED, becomes the
    // attempt's code.
    return error;
}

ZMNTcpPingResult ZMNTcpPing::buildResult(int64_t code, std::optional<std::string> ip,
                                         std::span<const double> durations, int64_t loss, int64_t count,
                                         double totalTime) const {
    if (code != kZMNSuccess && code != kZMNRequestStoped) {
        // A failure counts as one attempt with one loss and zero timings, whatever was measured
        // before it.
        return ZMNTcpPingResult(code, std::move(ip), 0, 0, 0, 1, 1, totalTime, 0);
    }
    // The statistics cover every counted attempt, failed ones included.
    const zmn::TimeStats s = zmn::timeStats(durations);
    return ZMNTcpPingResult(code, std::move(ip), s.max, s.min, s.avg, loss, count, totalTime, s.stddev);
}

void ZMNTcpPing::run() {
    const uint64_t startNs = platform::Clock::monotonicNs();
    // Only the low 16 bits are used: e.g. port_ 65616 connects to port 80, while the messages
    // print port_ as given.
    const auto port = static_cast<uint16_t>(port_ & 0xffff);
    write(fmt::sprintf("connect to host %s:%lu ...\n", host_, port_));
    bool literal = false;
    const auto address = zmn::resolveIPv4(host_, &literal);
    if (!address) {
        write("Problem accessing the DNS");
        if (complete_) {
            // Capturing self keeps the probe alive until the main queue runs the completion.
            auto self = shared_from_this();
            ZMNQue::async_run_main([self, startNs] {
                // This takes buildResult's failure path, so an unresolved host reports one loss
                // and one attempt.
                self->complete_(self->buildResult(kZMNHostNotResolved, std::nullopt, {}, 0, 0, zmn::elapsedMs(startNs)));
            });
        }
        return;
    }
    const std::string ip = zmn::dotted(*address);
    if (!literal) write(fmt::sprintf("connect to ip %s:%lu ...\n", ip, port_));

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = *address;
    std::vector<double> durations;
    int64_t loss = 0;
    int64_t attempts = 0;
    int64_t code = kZMNSuccess;
    do {
        const uint64_t attemptStart = platform::Clock::monotonicNs();
        code = connect(target);
        if (code == kZMNRequestStoped) break;  // cut short: not an attempt
        const double ms = zmn::elapsedMs(attemptStart);
        ++attempts;
        // A failed attempt's time is recorded too and enters the statistics.
        durations.push_back(ms);
        if (code == kZMNSuccess) {
            write(fmt::sprintf("connected to %s:%lu, %f ms\n", ip, port_, ms));
            // Waits between successful attempts; a stop ends the pause early.
            if (!stopped()) stop_.pause(timings_.tcpPause);
        } else {
            write(fmt::sprintf("connect failed to %s:%lu, %f ms, error %d\n", ip, port_, ms, code));
            ++loss;
        }
    } while (attempts < count_ && code == kZMNSuccess && !stopped());

    if (!complete_) return;
    // A stop raised at any time overrides the last attempt's code.
    const int64_t finalCode = stopped() ? kZMNRequestStoped : code;
    auto self = shared_from_this();
    // durations is moved into the lambda, and totalTime is measured when the main queue runs it,
    // so it includes the time spent waiting on that queue.
    ZMNQue::async_run_main([self, finalCode, ip, durations = std::move(durations), loss, attempts, startNs] {
        self->complete_(self->buildResult(finalCode, ip, durations, loss, attempts, zmn::elapsedMs(startNs)));
    });
}
