/*
 * Forecasts the next bitrate and reports whether it shifted up or down. Each
 * predictWithCurrentBitrate step first runs detectLevelShiftingWithBitrate over the history lists
 * it inherits. An outlier (result 2) returns the old forecast and leaves the smoother untouched.
 * An accepted sample or a confirmed shift feeds a level-and-trend smoother whose stored levels and
 * trends are sTempVars_ and tTempVars_. setInitialPrediction must come first: it seeds the level
 * list, and an empty list makes the step throw.
 */
#include "adapt/RVThroughputPredictor.h"

#include <cmath>

#include "adapt/list_statistics.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace {
constexpr size_t kRateHistorySamples = 3;  // up to this many accepted samples, everything is accepted
constexpr size_t kRateShiftSamples = 4;    // samples that confirm a shift or an outlier level
constexpr double kRateOutlierRatio = 0.6;
constexpr double kRateLevelRatio = 0.3;
constexpr double kRateErrorRatio = 0.5;
constexpr uint64_t kRateErrorRun = 3;
constexpr double kRateLevelWeight = 0.85;
constexpr double kRateTrendWeight = 0.2;
constexpr double kRateStoredTrendWeight = 0.8;
}  // namespace

// Only the forecast and the smoother are touched here, not the sample history. The trend list
// starts empty, so the stored-trend term is skipped until two trends are kept.
void RVThroughputPredictor::setInitialPrediction(double bitrate) {
    previousPrediction_ = bitrate;
    predictErrorCount_ = 0;
    sTempVars_.clear();
    tTempVars_.clear();
    sTempVars_.push_back(bitrate);
}

void RVThroughputPredictor::restartPredictorWithBitrates(const std::vector<double>& bitrates) {
    refillHistory(bitrates);
    RVLogVerbose(kRVLogTagNetwork, "~~~重启算法");
}

uint64_t RVThroughputPredictor::detectLevelShiftingWithBitrate(double x) {
    if (acceptWhileFew(x, kRateHistorySamples)) return 0;
    const double m = *rvListMedian(accepted_);
    const double d = std::fabs(x - m);
    // Unlike the send-time detector, there is only a relative threshold, with no absolute floor.
    if (rvRatio(d, m) >= kRateOutlierRatio) {
        RVLogVerbose(kRVLogTagNetwork, "~~~~ discard outlier sample.");
        discarded_.push_back(x);
        // Four outliers are needed before their median is judged as a new level.
        if (discarded_.size() < kRateShiftSamples) return 2;
        const double md = *rvListMedian(discarded_);
        if (rvRatio(std::fabs(md - m), m) >= kRateLevelRatio) {
            RVLogVerbose(kRVLogTagNetwork, "~~~ 波动引发算法重启");
            const std::vector<double> outliers(discarded_);
            restartPredictorWithBitrates(outliers);
            // A new level above the old median reports 1 (up), below it reports 2 (down).
            tempShift_ = md > m ? 1 : 2;
            return 1;
        }
        // Not a level of its own: the sample goes on to the range test.
    }

    const Side side = acceptWithinRange(x);
    if (side == Side::Inside) return 0;
    // Above the range the bitrate is rising (direction 1), below it falling (direction 2).
    if (collectShift(x, side == Side::Above ? 1 : 2, kRateShiftSamples) != ShiftStep::Confirmable) return 0;
    // Copied first because the restart empties the sample lists before refilling them.
    const std::vector<double> collected(shifted_);
    restartPredictorWithBitrates(collected);
    return 1;
}

double RVThroughputPredictor::predictWithCurrentBitrate(double x) {
    // Thrown before any state changes.
    if (sTempVars_.empty()) throw platform::Exception(kExceptionName, kMissingInitialReason);
    if (!std::isfinite(x)) return previousPrediction_;
    const uint64_t shift = detectLevelShiftingWithBitrate(x);
    if (shift == 2) return previousPrediction_;
    currentShiftType_ = shift == 1 ? tempShift_ : 0;

    const double p = previousPrediction_;
    if (rvRatio(std::fabs(x - p), p) > kRateErrorRatio) {
        ++predictErrorCount_;
        // The error counter is not cleared here, so every further large error keeps reporting 2,
        // whatever the error's direction.
        if (predictErrorCount_ >= kRateErrorRun) currentShiftType_ = 2;
    } else {
        predictErrorCount_ = 0;
    }

    const double s0 = sTempVars_.front();
    const double s1 = sTempVars_.size() == 2 ? sTempVars_.back() : s0;
    // Example: x = 1000, p = 800 gives level 850 + 120 = 970. With both stored levels at 800 and
    // no stored trend, the trend is 0, so the forecast is 970.
    const double level = kRateLevelWeight * x + (1.0 - kRateLevelWeight) * p;
    double trend = kRateTrendWeight * (s1 - s0);
    // The older stored trend is weighted in only once two trends are kept.
    if (tTempVars_.size() == 2) trend += kRateStoredTrendWeight * tTempVars_.front();
    rvBoundedAppend(sTempVars_, level, kSmoothingLimit);
    rvBoundedAppend(tTempVars_, trend, kSmoothingLimit);
    previousPrediction_ = level + trend;
    return previousPrediction_;
}
