#include "core/RVRetryStrategy.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace {

uint32_t defaultRandom(uint32_t bound) {
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine);
}

}  // namespace

RVRetryStrategy::RVRetryStrategy() : random_(defaultRandom) {}

RVRetryStrategy::RVRetryStrategy(RandomSource random) : random_(random ? std::move(random) : defaultRandom) {}

double RVRetryStrategy::retryIntervalForNumberOfAttempts(uint64_t attempt) const {
    if (attempt >= numberOfAttemptsAtRandomTimeInterval_) return maximumTimeInterval_;
    constexpr uint32_t kSteps = 200;
    const uint32_t r = std::min(random_(kSteps), kSteps - 1);  // a source out of range cannot stretch the wait
    // 2^n grows past any maximum long before it overflows a double (which gives infinity).
    const double base = attempt == 0 ? 0.0 : std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(attempt, 2048)));
    const double interval = base + static_cast<double>(r + 1) / 100.0;
    return std::min(interval, maximumTimeInterval_);
}
