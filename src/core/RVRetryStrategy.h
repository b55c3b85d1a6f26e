#pragma once
// How long to wait before reconnection attempt n (counted from 0): the first
// `numberOfAttemptsAtRandomTimeInterval` attempts wait 2^n seconds (0 for n = 0) plus a
// random 0.01 to 2.00 s, capped at `maximumTimeInterval`; every later attempt waits the
// maximum.
#include <cstdint>
#include <functional>

class RVRetryStrategy {
public:
    // Returns a value in [0, bound); the default draws uniformly from a process-wide source.
    using RandomSource = std::function<uint32_t(uint32_t bound)>;

    RVRetryStrategy();
    explicit RVRetryStrategy(RandomSource random);

    double retryIntervalForNumberOfAttempts(uint64_t attempt) const;

    double maximumTimeInterval() const { return maximumTimeInterval_; }
    void setMaximumTimeInterval(double v) { maximumTimeInterval_ = v; }
    uint64_t numberOfAttemptsAtRandomTimeInterval() const { return numberOfAttemptsAtRandomTimeInterval_; }
    void setNumberOfAttemptsAtRandomTimeInterval(uint64_t v) { numberOfAttemptsAtRandomTimeInterval_ = v; }

private:
    double maximumTimeInterval_ = 10.0;
    uint64_t numberOfAttemptsAtRandomTimeInterval_ = 0;
    RandomSource random_;
};
