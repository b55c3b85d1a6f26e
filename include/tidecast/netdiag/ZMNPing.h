#pragma once
// ICMP echo ping of one host, on the probes' shared serial queue.
//
//  - The host is a dotted IPv4 address or a name (resolved with getaddrinfo, first IPv4
//    address); a name that does not resolve ends the run with -1006.
//  - Each exchange opens an ICMP datagram socket (no privileges needed; the system's
//    net.ipv4.ping_group_range must include the process's group), sends one echo request
//    and waits for the reply up to the reply timeout. The kernel owns the echo identifier:
//    each socket is bound to the run's random identifier (or, when another socket holds it,
//    to one the kernel picks). Replies come without their IP header; the reply TTL comes
//    with the datagram (IP_RECVTTL) and the size written counts a 20-byte IPv4 header.
//  - The first failed exchange ends the run; after each successful one the probe pauses
//    (0.1 s by default) and goes on until `count` exchanges are made or stop() is called.
//  - The completion handler runs on the main queue with the result; without one, no summary
//    line is written.
//  - stop() wakes a waiting exchange: that exchange counts neither as a reply nor as a loss,
//    and the result carries kZMNRequestStoped.
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/netdiag/ZMNProbeSupport.h>

class TIDECAST_API ZMNPingResult {
public:
    ZMNPingResult(int64_t code, std::optional<std::string> ip, uint64_t size, double maxRtt, double minRtt,
                  double avgRtt, int64_t loss, int64_t count, double totalTime, double stddev);

    int64_t code() const { return code_; }
    const std::optional<std::string>& ip() const { return ip_; }  // nullopt: the name did not resolve
    uint64_t size() const { return size_; }
    double maxRtt() const { return maxRtt_; }
    double minRtt() const { return minRtt_; }
    double avgRtt() const { return avgRtt_; }
    int64_t loss() const { return loss_; }    // exchanges without a valid reply
    int64_t count() const { return count_; }  // exchanges with a valid reply
    double totalTime() const { return totalTime_; }
    double stddev() const { return stddev_; }

    // The summary: transmitted/received/loss and round-trip figures for a finished or
    // stopped run, "ping failed <code>" otherwise.
    std::string description() const;

private:
    int64_t code_;
    std::optional<std::string> ip_;
    uint64_t size_;
    double maxRtt_, minRtt_, avgRtt_;
    int64_t loss_, count_;
    double totalTime_, stddev_;
};

class TIDECAST_API ZMNPing : public ZMNStopDelegate, public std::enable_shared_from_this<ZMNPing> {
public:
    using Complete = std::function<void(const ZMNPingResult&)>;
    using Packet = std::array<uint8_t, kZMNPacketSize>;
    static constexpr int64_t kDefaultInterval = 200;
    static constexpr int64_t kDefaultCount = 10;
    // The echo request's size in bytes: `size` is brought into this range at the first send.
    static constexpr uint64_t kMinSize = 100;
    static constexpr uint64_t kMaxSize = 1400;

    // Interval 200 and count 10.
    static std::shared_ptr<ZMNPing> start(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                          Complete complete);
    // Creates the probe, queues its run on the shared serial queue and returns it. `interval`
    // is only kept (interval()); it does not change the pause between exchanges, which is
    // ZMNProbeTimings::pingPause (0.1 s unless changed). `count` is the number of
    // exchanges.
    static std::shared_ptr<ZMNPing> start(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                          Complete complete, int64_t interval, int64_t count);
    // The probe without starting it.
    static std::shared_ptr<ZMNPing> create(std::string host, uint64_t size, ZMNOutputDelegatePtr output,
                                           Complete complete, int64_t interval, int64_t count);

    // The whole probe; called once, on the probe queue.
    void run();
    void stop() override;

    // Clamps `size` to 100..1400 (stored back) and sends the first `size` bytes of the
    // packet, at most all of it. 0 or the errno of the send.
    int sendPacket(const Packet& packet, int sock, const sockaddr_in& target);
    // Waits for one reply on `sock` and checks it; 0 with the reply's TTL and size (the
    // IPv4 header included), or a result code.
    int64_t ping(const sockaddr_in& target, uint16_t seq, uint16_t identifier, int sock, int* ttl, int* size);
    // The result for `code`: the figures of the first `count` times, or the fixed failure
    // figures (loss 1, count 1, zero times) when the code is neither 0 nor -2.
    ZMNPingResult buildResult(int64_t code, std::optional<std::string> ip, std::span<const double> durations,
                              int64_t count, int64_t loss, double totalTime) const;

    // The echo request for one exchange: type 8, the identifier and sequence number
    // big-endian, the text "zemba ping test <seq>" as payload, the checksum over all bytes.
    static Packet makePacket(uint16_t identifier, uint16_t seq);
    // Checks an echo reply as the kernel hands it over (ICMP header first): 0 when it is a
    // valid echo reply to `identifier` whose sequence number is not above `seq`, else
    // kZMNInvalidPingResponse.
    static int64_t validateReply(std::span<const uint8_t> reply, uint16_t identifier, uint16_t seq);

    const std::string& host() const { return host_; }
    uint64_t size() const { return size_.load(); }
    void setSize(uint64_t size) { size_.store(size); }
    ZMNOutputDelegatePtr output() const;
    void setOutput(ZMNOutputDelegatePtr output);
    const Complete& complete() const { return complete_; }
    int64_t interval() const { return interval_; }
    int64_t count() const { return count_; }
    bool stopped() const { return stop_.raised(); }
    // Only raising has an effect: a stopped probe stays stopped.
    void setStopped(bool stopped);

private:
    ZMNPing(std::string host, uint64_t size, ZMNOutputDelegatePtr output, Complete complete, int64_t interval,
            int64_t count);
    void write(const std::string& line) const;

    const std::string host_;
    std::atomic<uint64_t> size_;
    mutable std::mutex outputMutex_;
    ZMNOutputDelegatePtr output_;
    const Complete complete_;
    const int64_t interval_;
    const int64_t count_;
    const ZMNProbeTimings timings_;
    zmn::StopSignal stop_;
};
