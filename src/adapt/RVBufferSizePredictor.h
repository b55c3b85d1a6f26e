#pragma once
// Smooths the sending buffer's item counts of a stream brief into one predicted buffer size
// (exponential smoothing, weight 0.8 on the newest sample, in single precision). The
// prediction carries over from one brief to the next.
#include <cstdint>
#include <vector>

struct RVBufferSizePredictorProtocol {
    virtual ~RVBufferSizePredictorProtocol() = default;
    virtual uint64_t predictWithCurrentSize(uint64_t size) = 0;
    virtual uint64_t predictWithPreviousSamples(const std::vector<uint64_t>& samples) { return 0; }
};

class RVBufferSizePredictor : public RVBufferSizePredictorProtocol {
public:
    // Always 0; changes nothing.
    uint64_t predictWithCurrentSize(uint64_t size) override { return 0; }
    // Folds every sample in, in order; an empty list leaves the prediction as it was.
    uint64_t predictWithPreviousSamples(const std::vector<uint64_t>& samples) override;
    uint64_t predictedBufferSize() const { return predictedBufferSize_; }

private:
    uint64_t predictedBufferSize_ = 0;
};
