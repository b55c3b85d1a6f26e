#include "adapt/RVBufferSizePredictor.h"

#include <cstdint>

uint64_t RVBufferSizePredictor::predictWithPreviousSamples(const std::vector<uint64_t>& samples) {
    constexpr float kWeight = 0.8f;
    constexpr float kCarry = 1.0f - kWeight;  // 0.19999998807907104 in single precision
    constexpr float kLimit = 18446744073709551616.0f;  // 2^64
    for (uint64_t n : samples) {
        const float next = kWeight * static_cast<float>(n) + kCarry * static_cast<float>(predictedBufferSize_);
        // Both terms are non-negative; only counts near 2^64 could round up out of range.
        predictedBufferSize_ = next >= kLimit ? UINT64_MAX : static_cast<uint64_t>(next);
    }
    return predictedBufferSize_;
}
