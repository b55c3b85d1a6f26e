#include "adapt/RVTCPSendTimePredictor.h"

#include <cmath>

#include "adapt/list_statistics.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace {
constexpr size_t kHistorySamples = 3;  // up to this many accepted samples, everything is accepted
constexpr size_t kShiftSamples = 3;    // samples that confirm a level shift or an outlier level
constexpr double kOutlierMs = 10.0;    // an outlier is more than this far from the median...
constexpr double kOutlierRatio = 0.6;  // ...and at least this fraction of it
constexpr double kLevelRatio = 0.4;    // a new level differs from the old by this fraction
constexpr double kErrorMs = 15.0;      // a forecast error counts when larger than this...
constexpr double kErrorRatio = 0.6;    // ...and than this fraction of the forecast
constexpr uint64_t kErrorRun = 3;      // consecutive rising errors that report trend 2
constexpr double kLevelWeight = 0.85;
constexpr double kTrendWeight = 0.25;
}  // namespace

RVTCPSendTimePredictor::RVTCPSendTimePredictor(double sendTimeMs) : predictedSendTime_(sendTimeMs) {}

void RVTCPSendTimePredictor::reset() { resetHistory(); }

void RVTCPSendTimePredictor::restartPredictorWithSendTimes(const std::vector<double>& sendTimes) {
    refillHistory(sendTimes);
    if (!sendTimes.empty()) predictedSendTime_ = sendTimes.back();
    RVLogInfo(kRVLogTagNetwork, "[TCP Predictor] tcp predictor restart");
}

uint64_t RVTCPSendTimePredictor::detectLevelShiftingWithSendTime(double x) {
    if (acceptWhileFew(x, kHistorySamples)) return 0;
    const double m = *rvListMedian(accepted_);
    const double d = std::fabs(x - m);
    if (d > kOutlierMs && rvRatio(d, m) >= kOutlierRatio) {
        RVLogInfo(kRVLogTagNetwork, "[TCP Predictor] discard outlier sample.");
        discarded_.push_back(x);
        if (discarded_.size() < kShiftSamples) return 2;
        const double md = *rvListMedian(discarded_);
        const double dm = std::fabs(md - m);
        if (dm > kOutlierMs && rvRatio(dm, m) >= kLevelRatio) {
            const std::vector<double> outliers(discarded_);
            restartPredictorWithSendTimes(outliers);
            tempShift_ = md > m ? 2 : 1;
            return 1;
        }
        RVLogInfo(kRVLogTagNetwork, "[TCP Predictor] enqueue outlier sample");
        // The newest outlier counts twice; at most one old entry drops out.
        rvBoundedAppend(discarded_, x, kShiftSamples);
        return 2;
    }

    const Side side = acceptWithinRange(x);
    if (side == Side::Inside) return 0;
    // Above the range the send time is rising (direction 2), below it falling (direction 1).
    const uint64_t dir = side == Side::Above ? 2 : 1;
    if (collectShift(x, dir, kShiftSamples) != ShiftStep::Confirmable) return 0;
    const double ms = *rvListMedian(shifted_);
    const double mp = *rvListMedian(accepted_);
    const std::vector<double> collected(shifted_);
    restartPredictorWithSendTimes(collected);
    const double dm = std::fabs(ms - mp);
    const bool significant = dm > kOutlierMs && rvRatio(dm, mp) > kLevelRatio;
    if (dir == 2) {
        if (!significant) return 0;
        RVLogInfo(kRVLogTagNetwork, "[TCP Predictor] network quality trending down");
        return 1;
    }
    if (significant) RVLogInfo(kRVLogTagNetwork, "[TCP Predictor] network quality trending up");
    return 1;
}

double RVTCPSendTimePredictor::predictWithSendTime(double x) {
    if (!std::isfinite(x)) return predictedSendTime_;
    const uint64_t shift = detectLevelShiftingWithSendTime(x);
    if (shift == 2) return predictedSendTime_;
    shiftTrending_ = shift == 1 ? tempShift_ : 0;

    const double p = predictedSendTime_;
    const double e = std::fabs(x - p);
    if (e > kErrorMs && rvRatio(e, p) > kErrorRatio) {
        ++predictErrorCount_;
        if (x > p && predictErrorCount_ >= kErrorRun) {
            shiftTrending_ = 2;
            predictErrorCount_ = 0;
        }
    } else {
        predictErrorCount_ = 0;
    }

    if (sTempVars_.empty()) {
        sTempVars_.push_back(p);
        tTempVars_.push_back(p - x);
    }
    const double s0 = sTempVars_.front();
    const double s1 = sTempVars_.size() == 2 ? sTempVars_.back() : s0;
    const double t = tTempVars_.front();
    const double level = kLevelWeight * x + (1.0 - kLevelWeight) * p;
    const double trend = kTrendWeight * (s1 - s0) + (1.0 - kTrendWeight) * t;
    rvBoundedAppend(sTempVars_, level, kSmoothingLimit);
    rvBoundedAppend(tTempVars_, trend, kSmoothingLimit);
    predictedSendTime_ = level + trend;
    return predictedSendTime_;
}
