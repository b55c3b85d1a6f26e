#pragma once
// The timing of the last connect: the socket connect (TCP or QUIC) and the RTMP handshake
// with the sending of the connect command, in milliseconds. A value type.
#include <cstdint>
#include <optional>
#include <string>

class RVConnectionReport {
public:
    RVConnectionReport() = default;
    // init:connectTime:handshakeTime:
    RVConnectionReport(std::optional<std::string> ip, uint32_t connectTime, uint32_t handshakeTime)
        : ip_(std::move(ip)), connectTime_(connectTime), handshakeTime_(handshakeTime) {}

    // The RTMP session never fills it.
    const std::optional<std::string>& ip() const { return ip_; }
    uint32_t connectTime() const { return connectTime_; }
    uint32_t handshakeTime() const { return handshakeTime_; }

    bool operator==(const RVConnectionReport&) const = default;

private:
    std::optional<std::string> ip_;
    uint32_t connectTime_ = 0;
    uint32_t handshakeTime_ = 0;
};
