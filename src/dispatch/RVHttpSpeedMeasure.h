#pragma once
// The HTTP speed probe: one test upload over a raw TCP socket to a candidate ingest address.
//
// measure("http://<address>:<port>/ping", size, dns) asks `dns` for the URL's host (an
// address answers itself), takes the first answer (only an IP literal is used), connects,
// sends
//     POST /ping HTTP/1.1\r\nHost: <probe host>:<port>\r\nContent-Length: <size>\r\n\r\n
// followed by `size` zero bytes, and reads the start of the reply: until 96 bytes came or
// the peer closed the connection after taking the whole upload (a close counts as the end
// of the exchange). The content of the reply is not examined.
//
// Each phase (connect, send, read) is bounded by `timeLimit` (10 s by default); running out
// of it, a refused connection, a send or read error, no DNS answer or no probe host in the
// settings (platform::Settings::speedProbeHost, a host name or address) gives no result.
// Blocks the calling thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ZMDnsManager;

// Port of the probe URL and body bytes of one probe.
inline constexpr int32_t kRVDefaultHttpPingPort = 1230;
inline constexpr int32_t kRVDefaultHttpPingSize = 65536;

class RVHttpSpeedMeasureResult {
public:
    // init:ip:connect:send: the durations in seconds, kept as whole milliseconds (truncated).
    RVHttpSpeedMeasureResult(std::string domain, std::string ip, double connectSeconds, double sendSeconds);

    uint64_t connectDuration() const { return connectDuration_; }
    uint64_t sendDuration() const { return sendDuration_; }
    const std::string& domain() const { return domain_; }
    void setDomain(std::string domain) { domain_ = std::move(domain); }
    const std::string& ip() const { return ip_; }

private:
    uint64_t connectDuration_ = 0;
    uint64_t sendDuration_ = 0;
    std::string domain_;
    std::string ip_;
};

class RVHttpSpeedMeasure {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{10000};
    static constexpr size_t kReplyBytes = 96;

    // A name the Host header may carry: a host name or an IP address.
    static bool isValidProbeHost(const std::string& host);

    static std::optional<RVHttpSpeedMeasureResult> measure(const std::string& url, uint64_t size,
                                                           const std::shared_ptr<ZMDnsManager>& dns,
                                                           std::chrono::milliseconds timeLimit = kTimeLimit);
};
