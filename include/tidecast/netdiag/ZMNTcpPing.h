#pragma once
// TCP connect timer: times `count` connections to one port of a host, on the global queue
// (several may run at once).
//
//  - The host is a dotted IPv4 address or a name resolved with getaddrinfo (first IPv4
//    address); one that does not resolve ends the run with -1006.
//  - Each attempt opens a TCP socket, connects within the connect timeout (10 s by default,
//    ETIMEDOUT when it passes) and closes it. The first failed attempt ends the run with the
//    connect's errno (ECONNREFUSED for a closed port); after each successful one the probe
//    pauses (0.1 s by default).
//  - The completion handler runs on the main queue; the total time is taken there.
//  - stop() wakes a waiting attempt: it is not counted, and the result carries
//    kZMNRequestStoped.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <tidecast/Export.h>
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/netdiag/ZMNProbeSupport.h>

class TIDECAST_API ZMNTcpPingResult {
public:
    ZMNTcpPingResult(int64_t code, std::optional<std::string> ip, double maxTime, double minTime, double avgTime,
                     int64_t loss, int64_t count, double totalTime, double stddev);

    int64_t code() const { return code_; }
    const std::optional<std::string>& ip() const { return ip_; }  // nullopt: the name did not resolve
    double maxTime() const { return maxTime_; }
    double minTime() const { return minTime_; }
    double avgTime() const { return avgTime_; }
    int64_t loss() const { return loss_; }    // failed attempts
    int64_t count() const { return count_; }  // attempts made
    double totalTime() const { return totalTime_; }
    double stddev() const { return stddev_; }

    // "tcp connect min/avg/max = ..." for a finished or stopped run, "tcp connect failed
    // <code>" otherwise.
    std::string description() const;

private:
    int64_t code_;
    std::optional<std::string> ip_;
    double maxTime_, minTime_, avgTime_;
    int64_t loss_, count_;
    double totalTime_, stddev_;
};

class TIDECAST_API ZMNTcpPing : public ZMNStopDelegate, public std::enable_shared_from_this<ZMNTcpPing> {
public:
    using Complete = std::function<void(const ZMNTcpPingResult&)>;
    static constexpr uint64_t kDefaultPort = 80;
    static constexpr int64_t kDefaultCount = 3;

    // Port 80, 3 attempts.
    static std::shared_ptr<ZMNTcpPing> start(std::string host, ZMNOutputDelegatePtr output, Complete complete);
    // Creates the probe, queues its run on the global queue and returns it.
    static std::shared_ptr<ZMNTcpPing> start(std::string host, uint64_t port, int64_t count,
                                             ZMNOutputDelegatePtr output, Complete complete);
    // The probe without starting it.
    static std::shared_ptr<ZMNTcpPing> create(std::string host, uint64_t port, ZMNOutputDelegatePtr output,
                                              Complete complete, int64_t count);

    void run();
    void stop() override;

    // One connection attempt: 0 or the errno of the failing call (ETIMEDOUT when the
    // connect does not complete in time, kZMNRequestStoped when stop() cut it short).
    int64_t connect(const sockaddr_in& address);
    // The result for `code`: the figures of the times, or the fixed failure figures (loss 1,
    // count 1, zero times) when the code is neither 0 nor -2.
    ZMNTcpPingResult buildResult(int64_t code, std::optional<std::string> ip, std::span<const double> durations,
                                 int64_t loss, int64_t count, double totalTime) const;

    const std::string& host() const { return host_; }
    uint64_t port() const { return port_; }
    ZMNOutputDelegatePtr output() const;
    const Complete& complete() const { return complete_; }
    int64_t interval() const { return 0; }
    int64_t count() const { return count_; }
    bool stopped() const { return stop_.raised(); }
    void setStopped(bool stopped);  // only raising has an effect

private:
    ZMNTcpPing(std::string host, uint64_t port, ZMNOutputDelegatePtr output, Complete complete, int64_t count);
    void write(const std::string& line) const;

    const std::string host_;
    const uint64_t port_;
    const ZMNOutputDelegatePtr output_;
    const Complete complete_;
    const int64_t count_;
    const ZMNProbeTimings timings_;
    zmn::StopSignal stop_;
};
