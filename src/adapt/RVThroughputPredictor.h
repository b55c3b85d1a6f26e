#pragma once
// The send-time forecaster's method applied to bitrates (bits per second): forecasts the next
// throughput and reports a shift of it (1 the bitrate shifted up, 2 down). It differs from the
// send-time forecaster in its thresholds, in needing four samples to confirm a shift, in
// keeping its forecast through a restart, and in needing an initial prediction first.
//
// Not thread-safe: used from one queue at a time.
#include <cstdint>
#include <vector>

#include "adapt/RVLevelShiftHistory.h"

struct RVThroughputPredictorProtocol {
    virtual ~RVThroughputPredictorProtocol() = default;
    virtual double predictWithCurrentBitrate(double bitrate) = 0;
    virtual void setInitialPrediction(double bitrate) {}
    virtual uint64_t currentShiftType() const { return 0; }
    virtual void setCurrentShiftType(uint64_t type) {}
};

class RVThroughputPredictor : public RVThroughputPredictorProtocol, public RVLevelShiftHistory {
public:
    static constexpr const char* kExceptionName = "rova.streaming.predictor";
    static constexpr const char* kMissingInitialReason =
        "Maybe you forgot to set initial prediction value by using -setInitialPrediction:";

    RVThroughputPredictor() = default;

    // Forecast = value, error count 0, smoothing restarted from the value.
    void setInitialPrediction(double bitrate) override;
    // One step; returns the new forecast. Throws platform::Exception (kExceptionName,
    // kMissingInitialReason) before any change when no initial prediction was set.
    double predictWithCurrentBitrate(double bitrate) override;
    uint64_t currentShiftType() const override { return currentShiftType_; }
    void setCurrentShiftType(uint64_t type) override { currentShiftType_ = type; }

    double previousPrediction() const { return previousPrediction_; }
    uint64_t tempShiftType() const { return tempShift_; }
    const std::vector<double>& previousBitrates() const { return accepted_; }
    const std::vector<double>& shiftedBitrates() const { return shifted_; }
    const std::vector<double>& discardedBitrates() const { return discarded_; }

    void reset() { resetHistory(); }
    // reset() and accept every listed sample in order; the forecast stays.
    void restartPredictorWithBitrates(const std::vector<double>& bitrates);
    // 0 normal, 1 shift confirmed, 2 outlier discarded.
    uint64_t detectLevelShiftingWithBitrate(double bitrate);

private:
    double previousPrediction_ = 0;
    uint64_t currentShiftType_ = 0;
};
