#pragma once
// One measured address of a publish line: the line (CNAME, or the address itself for a
// probe the dispatch service asked for), the address, and the probe's send and connect
// durations in milliseconds.
#include <cstdint>
#include <string>
#include <utility>

class RVAddress {
public:
    RVAddress() = default;
    // init:ip:connect:send:
    RVAddress(std::string domain, std::string ip, uint64_t connectMs, uint64_t sendMs)
        : domain_(std::move(domain)), ip_(std::move(ip)), time_(sendMs), connectTime_(connectMs) {}

    const std::string& domain() const { return domain_; }
    const std::string& ip() const { return ip_; }
    uint64_t time() const { return time_; }
    uint64_t connectTime() const { return connectTime_; }

    bool operator==(const RVAddress&) const = default;

private:
    std::string domain_;
    std::string ip_;
    uint64_t time_ = 0;
    uint64_t connectTime_ = 0;
};
