#pragma once
// Raises or lowers the average video bitrate of one streaming session in steps, once per
// stream brief, inside the range the application set.
//
// A step is +1 or -1 "band" (32000, 64000, 128000 or 384000 bit/s by the current bitrate),
// times the weighting factor set by the adaptive quality manager's mode:
//  - the send-time forecaster's trend decides: the send time settled lower -> up, higher ->
//    down; without a trend, three briefs in which the network took everything offered while
//    the forecast stayed under 3 ms -> up;
//  - a mean send time above 50 ms, or above 20 ms with the sending buffer more than a fifth
//    full -> down, whatever the trend;
//  - repeated shifts in one direction within 5 evaluations grow by a bonus of 0.2 each,
//    without a cap; a shift that leaves the bitrate where it was clears the bonus.
// The new bitrate is computed in double precision and clamped to [min, max] before it
// becomes an integer; a change is applied by reloading the session's video configuration.
//
// Thread-safe: enable, range and weight may be set from any thread; evaluations come from
// the queue that delivers briefs. The session is called without holding the lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapt/RVAdaptiveBitrateControllerProtocol.h"
#include "adapt/RVAdaptiveStreamingSessionProtocol.h"
#include "adapt/RVStreamDataCollector.h"
#include "adapt/RVTCPSendTimePredictor.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

class RVAdaptiveBitrateController : public RVAdaptiveBitrateControllerProtocol,
                                    public std::enable_shared_from_this<RVAdaptiveBitrateController> {
public:
    static constexpr double kLevelShiftBonusStep = 0.2;
    static constexpr uint64_t kBonusWindowCycles = 5;

    // The session and the work queue are held weakly (the queue only for reference); the
    // sending buffer's fill is read from `collector` (the shared collector when null).
    static std::shared_ptr<RVAdaptiveBitrateController> create(
        std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session = {},
        const platform::DispatchQueuePtr& workQueue = nullptr,
        std::shared_ptr<RVStreamDataCollector> collector = nullptr);

    unsigned bitrateControllerEvaluateWithStreamBrief(const RVStreamBrief& brief, bool isBackground) override;
    bool isBitrateControllerEnabled() const override { return enabled_.load(); }
    void setBitrateControllerEnable(bool enable) override { enabled_ = enable; }
    uint64_t maxVideoBitrate() const override { return maxVideoBitrate_.load(); }
    void setMaxVideoBitrate(uint64_t bitrate) override { maxVideoBitrate_ = bitrate; }
    uint64_t minVideoBitrate() const override { return minVideoBitrate_.load(); }
    void setMinVideoBitrate(uint64_t bitrate) override { minVideoBitrate_ = bitrate; }
    // The session's current average bitrate equals the minimum / the maximum.
    bool bitrateReachedLowerBound() const override;
    bool bitrateReachedUpperBound() const override;
    double weightingFactor() const override { return weightingFactor_.load(); }
    void setWeightingFactor(double factor) override { weightingFactor_ = factor; }

    // The step with the repetition bonus; updates the bonuses and the cycle marks.
    double applyBonusOnLevelShiftStep(double step);
    void resetLevelShiftBonus();
    // The bitrate one weighted step away from `bitrate`, clamped to the range (the minimum
    // wins when the range is inverted).
    uint64_t shiftBitrate(uint64_t bitrate, double step) const;

    double predictedTCPSendTime() const;
    int64_t bitrateDiffTrending() const;
    uint64_t cycleCount() const;
    uint64_t lastLevelUpCycle() const;
    uint64_t lastLevelDownCycle() const;
    double levelUpBonus() const;
    double levelDownBonus() const;
    bool hasSendTimePredictor() const;
    std::weak_ptr<platform::DispatchQueue> workQueue() const { return workQueue_; }

private:
    RVAdaptiveBitrateController(std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session,
                                const platform::DispatchQueuePtr& workQueue,
                                std::shared_ptr<RVStreamDataCollector> collector);

    std::atomic<bool> enabled_{false};
    std::atomic<uint64_t> maxVideoBitrate_{0};
    std::atomic<uint64_t> minVideoBitrate_{0};
    std::atomic<double> weightingFactor_{1.0};
    const std::weak_ptr<platform::DispatchQueue> workQueue_;
    const std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session_;
    const std::shared_ptr<RVStreamDataCollector> collector_;

    // The evaluation state.
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<RVTCPSendTimePredictor> predictor_;
    double predictedTCPSendTime_ = -1.0;
    int64_t bitrateDiffTrending_ = 0;
    uint64_t cycleCount_ = 0;
    uint64_t lastLevelUpCycle_ = 0;
    uint64_t lastLevelDownCycle_ = 0;
    double levelUpBonus_ = 0;
    double levelDownBonus_ = 0;
};
