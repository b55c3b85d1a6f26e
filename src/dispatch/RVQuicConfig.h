#pragma once
// QUIC settings of one dispatched domain.
//  mode: 0 QUIC when the application enabled it, 1 always QUIC, 2 never QUIC;
//  portRange: the lowest UDP port (location) and the highest minus the lowest (length).
#include <cstdint>

struct RVRange {
    uint64_t location = 0;
    uint64_t length = 0;
    bool operator==(const RVRange&) const = default;
};

class RVQuicConfig {
public:
    static constexpr uint64_t kModeWhenEnabled = 0;
    static constexpr uint64_t kModeAlways = 1;
    static constexpr uint64_t kModeNever = 2;

    RVQuicConfig() = default;
    RVQuicConfig(uint64_t mode, RVRange portRange) : mode_(mode), portRange_(portRange) {}

    uint64_t mode() const { return mode_; }
    void setMode(uint64_t mode) { mode_ = mode; }
    RVRange portRange() const { return portRange_; }
    void setPortRange(RVRange range) { portRange_ = range; }

    bool operator==(const RVQuicConfig&) const = default;

private:
    uint64_t mode_ = kModeWhenEnabled;
    RVRange portRange_;
};
