#pragma once
// The sample history the send-time and throughput forecasters share: the accepted samples
// (at most 10) with their range, the samples collected while a level shift beyond that range
// builds up, the run of outliers, and the last two smoothed levels and trends.
//
// Not thread-safe: a forecaster is used from one queue at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class RVLevelShiftHistory {
public:
    static constexpr size_t kAcceptedLimit = 10;
    static constexpr size_t kSmoothingLimit = 2;
    // What reset() puts in the range bounds: the largest finite and smallest positive
    // normal single-precision values, so the next accepted sample sets both.
    static constexpr double kResetMin = 3.4028234663852886e38;
    static constexpr double kResetMax = 1.1754943508222875e-38;

    const std::vector<double>& acceptedSamples() const { return accepted_; }
    const std::vector<double>& shiftedSamples() const { return shifted_; }
    const std::vector<double>& discardedSamples() const { return discarded_; }
    std::optional<double> rangeMin() const { return rangeMin_; }
    std::optional<double> rangeMax() const { return rangeMax_; }
    uint64_t predictErrorCount() const { return predictErrorCount_; }
    const std::vector<double>& sTempVars() const { return sTempVars_; }
    const std::vector<double>& tTempVars() const { return tTempVars_; }

protected:
    // How a sample beyond the accepted range was taken.
    enum class ShiftStep {
        Collecting,   // kept in the shifted list (a shift in this direction builds up)
        Reverted,     // the other direction was building up: its samples were accepted instead
        Confirmable,  // the shifted list now holds enough samples; the caller decides and restarts
        Ignored,      // an unknown shift direction: nothing changed
    };

    // Accepts a sample: bounded append to the accepted list, range update, end of an outlier run.
    void acceptSample(double x);
    // While the accepted list is no longer than `few`, every sample is accepted (true).
    bool acceptWhileFew(double x, size_t few);
    enum class Side { Inside, Above, Below };
    // A sample within the range of the accepted samples is accepted; otherwise: which side.
    Side acceptWithinRange(double x);
    // Range bounds to their reset values, error count 0, the three sample lists emptied.
    void resetHistory();
    // resetHistory(), then every listed sample accepted in order.
    void refillHistory(const std::vector<double>& samples);
    // A sample beyond the range in direction `dir` (1 or 2, the shift being collected in
    // `tempShift_`); `needed` samples make a shift confirmable.
    ShiftStep collectShift(double x, uint64_t dir, size_t needed);

    std::vector<double> accepted_;
    std::vector<double> shifted_;
    std::vector<double> discarded_;
    std::optional<double> rangeMin_;
    std::optional<double> rangeMax_;
    uint64_t predictErrorCount_ = 0;
    std::vector<double> sTempVars_;
    std::vector<double> tTempVars_;
    uint64_t tempShift_ = 0;
};
