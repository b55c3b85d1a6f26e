#pragma once
// Traceroute to one host, on the probes' shared serial queue.
//
//  - The host is a dotted IPv4 address or a name resolved with getaddrinfo (first IPv4
//    address); one that does not resolve ends the run with -1006.
//  - Per hop (time-to-live 1, 2, ...) three 12-byte UDP datagrams go to port 30002 of the
//    destination. The answers, ICMP time-exceeded from a router or port-unreachable from the
//    destination, come back on the same socket's error queue (IP_RECVERR): no raw socket and
//    no privileges are needed. Each datagram waits for an answer up to the probe wait (3 s by
//    default); any ICMP answer counts, and its sender becomes the hop's address.
//  - One line per hop: "<hop>\t<address>\t" (" \t" when no answer came), then per datagram
//    "<ms> ms\t" or "*\t". The lines go to the output and are collected into the result.
//  - The run ends when the destination answered, after `maxTtl` hops, on stop(), or, checked
//    between hops, once the budget (20 s by default) is spent. It ends with code 0 unless
//    stopped (kZMNRequestStoped); the completion handler runs on the main queue.
//  - stop() wakes a waiting datagram; the current hop's line is still written.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/netdiag/ZMNProbeSupport.h>

// One hop: the time of each datagram in seconds (0: no answer).
class TIDECAST_API ZMNTraceRouteRecord {
public:
    ZMNTraceRouteRecord(int64_t hop, int64_t count);

    // "<hop>\t", "<address>\t" or " \t", then "%.3f ms\t" per answered datagram, "*\t" per
    // unanswered one.
    std::string description() const;

    int64_t hop() const { return hop_; }
    const std::optional<std::string>& ip() const { return ip_; }
    void setIp(std::optional<std::string> ip) { ip_ = std::move(ip); }
    const std::vector<double>& durations() const { return durations_; }
    // Keeps `count` slots: missing ones are 0, extra ones are dropped.
    void setDurations(std::vector<double> durations);
    int64_t count() const { return static_cast<int64_t>(durations_.size()); }

private:
    int64_t hop_;
    std::optional<std::string> ip_;
    std::vector<double> durations_;
};

class TIDECAST_API ZMNTraceRouteResult {
public:
    ZMNTraceRouteResult(int64_t code, std::optional<std::string> ip, std::optional<std::string> content);

    int64_t code() const { return code_; }
    const std::optional<std::string>& ip() const { return ip_; }            // nullopt: not resolved
    const std::optional<std::string>& content() const { return content_; }  // all hop lines

private:
    int64_t code_;
    std::optional<std::string> ip_;
    std::optional<std::string> content_;
};

class TIDECAST_API ZMNTraceRoute : public ZMNStopDelegate, public std::enable_shared_from_this<ZMNTraceRoute> {
public:
    using Complete = std::function<void(const ZMNTraceRouteResult&)>;
    static constexpr int64_t kDefaultMaxTtl = 30;
    static constexpr uint16_t kPort = 30002;
    static constexpr int kProbesPerHop = 3;
    // "zemba diag\n" and a terminating zero.
    static constexpr char kDatagram[] = "zemba diag\n";
    static constexpr size_t kDatagramSize = sizeof kDatagram;

    // Maximum time-to-live 30.
    static std::shared_ptr<ZMNTraceRoute> start(std::string host, ZMNOutputDelegatePtr output, Complete complete);
    // Creates the probe, queues its run on the shared serial queue and returns it.
    static std::shared_ptr<ZMNTraceRoute> start(std::string host, ZMNOutputDelegatePtr output, Complete complete,
                                                int64_t maxTtl);
    // The probe without starting it.
    static std::shared_ptr<ZMNTraceRoute> create(std::string host, ZMNOutputDelegatePtr output, Complete complete,
                                                 int64_t maxTtl);

    void run();
    void stop() override;

    // Probes one hop: sends the datagrams on `sendSock`, reads the answers from `recvSock`'s
    // error queue (one socket serves both here), writes the hop's line and appends it to
    // the content. `ip` receives the sender of the last answer (unchanged when none came).
    // 0, or the errno of a failed send or receive, which ends the hop early.
    int sendAndRecv(int sendSock, int recvSock, const sockaddr_in& addr, int ttl, in_addr_t* ip);

    const std::string& host() const { return host_; }
    ZMNOutputDelegatePtr output() const;
    void setOutput(ZMNOutputDelegatePtr output);
    const Complete& complete() const { return complete_; }
    int64_t maxTtl() const { return maxTtl_; }
    int64_t stopped() const { return stop_.raised() ? 1 : 0; }
    void setStopped(int64_t stopped);  // only a non-zero value has an effect
    std::string contentString() const;
    void setContentString(std::string content);

private:
    ZMNTraceRoute(std::string host, ZMNOutputDelegatePtr output, Complete complete, int64_t maxTtl);
    void write(const std::string& line) const;
    void finish(int64_t code, std::optional<std::string> ip, std::optional<std::string> content);

    const std::string host_;
    mutable std::mutex mutex_;  // guards output_ and contentString_
    ZMNOutputDelegatePtr output_;
    const Complete complete_;
    const int64_t maxTtl_;
    std::string contentString_;
    const ZMNProbeTimings timings_;
    zmn::StopSignal stop_;
};
