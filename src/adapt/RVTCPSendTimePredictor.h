#pragma once
// Forecasts the next mean network-write time (ms) from one sample per stream brief and
// reports level shifts: trend 1 when the send time settled lower (the network got better),
// 2 when it settled higher (worse), 0 otherwise.
//
// A step first classifies the sample against the recent accepted ones: within their range it
// is accepted; far from their median it is an outlier (a run of three that agree is a new
// level and restarts the forecaster from them); just beyond the range it joins a possible
// shift, which three samples on the same side confirm. Outliers leave the forecast and the
// reported trend untouched. Accepted samples feed a level-and-trend smoother.
//
// Not thread-safe: used from one queue at a time.
#include <cstdint>
#include <vector>

#include "adapt/RVLevelShiftHistory.h"

struct RVTCPSendTimePredictorProtocol {
    virtual ~RVTCPSendTimePredictorProtocol() = default;
    virtual double predictWithSendTime(double sendTimeMs) = 0;
    virtual uint64_t shiftTrending() const = 0;
    virtual void setShiftTrending(uint64_t trend) = 0;
};

class RVTCPSendTimePredictor : public RVTCPSendTimePredictorProtocol, public RVLevelShiftHistory {
public:
    explicit RVTCPSendTimePredictor(double sendTimeMs);

    // One step; returns the new forecast (the previous one when the sample was an outlier or
    // not a finite number).
    double predictWithSendTime(double sendTimeMs) override;
    uint64_t shiftTrending() const override { return shiftTrending_; }
    void setShiftTrending(uint64_t trend) override { shiftTrending_ = trend; }

    double predictedSendTime() const { return predictedSendTime_; }
    uint64_t tempShiftTrending() const { return tempShift_; }
    const std::vector<double>& previousSendTimes() const { return accepted_; }
    const std::vector<double>& shiftedSendTimes() const { return shifted_; }
    const std::vector<double>& discardedSendTimes() const { return discarded_; }

    // Range to its reset values, error count 0, sample lists emptied; the forecast, the
    // smoothing lists and both trends stay.
    void reset();
    // reset(), accept every listed sample in order, forecast = the last one.
    void restartPredictorWithSendTimes(const std::vector<double>& sendTimes);
    // 0 normal, 1 shift confirmed, 2 outlier discarded.
    uint64_t detectLevelShiftingWithSendTime(double sendTimeMs);

private:
    double predictedSendTime_;
    uint64_t shiftTrending_ = 0;
};
