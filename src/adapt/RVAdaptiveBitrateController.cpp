/*
 * Makes one bitrate decision per stream brief. It reads the session's current average bitrate,
 * feeds the brief's mean send time to a forecaster created on first use, and keeps a signed count
 * of briefs in which outgoing kept up with incoming. From these it picks a step of +1, -1 or none,
 * adds the repetition bonus, converts the step into a clamped bitrate and asks the session to
 * reload only when that bitrate differs. All evaluation state sits behind one recursive mutex,
 * because the bonus helpers lock it again while an evaluation already holds it; the range, weight
 * and enable flag are atomics read without it.
 */
#include "adapt/RVAdaptiveBitrateController.h"

#include <algorithm>
#include <cmath>

#include "adapt/list_statistics.h"
#include "platform/runtime/Log.h"

namespace {
constexpr const char* kTag = "Rova-Network";
constexpr double kLongSendTimeMs = 50.0;
constexpr double kRiskySendTimeMs = 20.0;
constexpr double kRiskyBufferFill = 0.2;
// Ceiling for the raise that has no trend behind it: the kept-up count alone raises only while the
// predicted send time is also below this value.
constexpr double kFastForecastMs = 3.0;
// Number of kept-up briefs needed, counted since the counter was last cleared.
constexpr int64_t kKeptUpBriefs = 3;

// The thresholds use strict greater-than: 1,000,000 falls in the 128000 band, and exactly
// 1,152,000 does too, since it is not above 1152000.
double bandFor(uint64_t bitrate) {
    if (bitrate > 1152000) return 384000;
    if (bitrate > 512000) return 128000;
    if (bitrate > 128000) return 64000;
    return 32000;
}
}  // namespace

std::shared_ptr<RVAdaptiveBitrateController> RVAdaptiveBitrateController::create(
    std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue,
    std::shared_ptr<RVStreamDataCollector> collector) {
    // A null collector is replaced by the shared one, so every evaluation dereferences collector_
    // without a check.
    if (!collector) collector = RVStreamDataCollector::sharedCollector();
    return std::shared_ptr<RVAdaptiveBitrateController>(
        new RVAdaptiveBitrateController(std::move(session), workQueue, std::move(collector)));
}

RVAdaptiveBitrateController::RVAdaptiveBitrateController(std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session,
                                                         const platform::DispatchQueuePtr& workQueue,
                                                         std::shared_ptr<RVStreamDataCollector> collector)
    : workQueue_(workQueue), session_(std::move(session)), collector_(std::move(collector)) {}

bool RVAdaptiveBitrateController::bitrateReachedLowerBound() const {
    auto session = session_.lock();
    auto current = session ? session->videoStreamingAverageBitRate() : std::nullopt;
    // Uses exact equality, so the answer is false without a live session, without video, or for a
    // current bitrate outside the range, including one below the minimum.
    return current && *current == minVideoBitrate_.load();
}

bool RVAdaptiveBitrateController::bitrateReachedUpperBound() const {
    auto session = session_.lock();
    auto current = session ? session->videoStreamingAverageBitRate() : std::nullopt;
    return current && *current == maxVideoBitrate_.load();
}

double RVAdaptiveBitrateController::applyBonusOnLevelShiftStep(double step) {
    // The mutex is recursive because the evaluation calls this while already holding it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint64_t c = cycleCount_;
    if (step > 0) {
        // Cycles only increase, so the unsigned difference cannot wrap. For example, a raise at
        // cycle 8 after one at cycle 5 is within the window of 5, so a bonus of 0.2 grows to 0.4
        // and the call returns 1.4. A raise at cycle 12 after one at 5 resets the bonus to 0 and
        // returns 1. The first raise compares against cycle 0, so within the first 5 cycles it
        // already earns 0.2.
        levelUpBonus_ = c - lastLevelUpCycle_ > kBonusWindowCycles
                            ? 0.0
                            : levelUpBonus_ + kLevelShiftBonusStep;
        RVLogInfo(kTag, "[AdaptiveBitrate] bonus for shifting up bitrate: %llf", levelUpBonus_);
        lastLevelUpCycle_ = c;
        // A raise clears the opposite bonus, so a change of direction starts from a plain step.
        levelDownBonus_ = 0;
        return levelUpBonus_ + step;
    }
    if (step < 0) {
        // Mirrors the raise path with a bonus that grows negative, for example -0.2 and then -0.4,
        // which is added to the -1 step.
        levelDownBonus_ = c - lastLevelDownCycle_ > kBonusWindowCycles
                              ? 0.0
                              : levelDownBonus_ - kLevelShiftBonusStep;
        RVLogInfo(kTag, "[AdaptiveBitrate] bonus for shifting down bitrate: %llf", levelDownBonus_);
        lastLevelDownCycle_ = c;
        levelUpBonus_ = 0;
        return levelDownBonus_ + step;
    }
    // A zero step returns 0 and leaves the bonuses and cycle marks untouched.
    return 0;
}

void RVAdaptiveBitrateController::resetLevelShiftBonus() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    levelUpBonus_ = 0;
    levelDownBonus_ = 0;
}

uint64_t RVAdaptiveBitrateController::shiftBitrate(uint64_t bitrate, double step) const {
    const double band = bandFor(bitrate);
    // The quotient is computed in single precision, so it is exact only as far as a float can hold
    // the bitrate. For example, 1,000,000 in the 128000 band gives 7.8125; with weight 1 and step
    // 1.2, next is 9.0125 * 128000 = 1,153,600 before clamping.
    const double quotient = static_cast<double>(static_cast<float>(bitrate) / static_cast<float>(band));
    double next = (weightingFactor_.load() * step + quotient) * band;
    // A NaN result, for instance from a NaN weighting factor, falls back to the input bitrate,
    // which the clamps below may still move into range.
    if (std::isnan(next)) next = static_cast<double>(bitrate);
    // Clamp while still a double: a step below zero never reaches the integer conversion.
    next = std::min(next, static_cast<double>(maxVideoBitrate_.load()));
    next = std::max(next, static_cast<double>(minVideoBitrate_.load()));
    constexpr double kBeyond = 18446744073709551616.0;  // 2^64
    // Values of 2^64 or more cannot be converted, so they saturate; this can happen only when the
    // maximum itself is that large.
    return next >= kBeyond ? UINT64_MAX : static_cast<uint64_t>(next);
}

unsigned RVAdaptiveBitrateController::bitrateControllerEvaluateWithStreamBrief(const RVStreamBrief& brief,
                                                                              bool isBackground) {
    // A disabled controller returns before locking, so no cycle is counted and the forecaster gets
    // no sample.
    if (!enabled_.load()) return kRVAdaptiveNoChange;
    auto session = session_.lock();
    const auto current = session ? session->videoStreamingAverageBitRate() : std::nullopt;
    // Without a live session, without video or in the background, the call also returns without
    // counting a cycle or feeding the forecaster.
    if (!current || isBackground) return kRVAdaptiveNoChange;

    const double out = brief.bufferOutgoingBitrate();
    const double in = brief.bufferIncomingBitrate();
    const double mean = brief.meanTcpSendTimeInMilliseconds();
    // Both buffer readings come from the collector's present state, not from the brief.
    const uint64_t bufferCount = collector_->currentSendingBufferSize();
    const uint64_t bufferCapacity = collector_->maxSendingBufferSize();

    double shiftedStep = 0;
    uint64_t next = 0;
    unsigned result = kRVAdaptiveNoChange;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The forecaster is created on the first counted brief and seeded with that brief's mean.
        if (!predictor_) predictor_ = std::make_unique<RVTCPSendTimePredictor>(mean);
        // predictedTCPSendTime_ starts at -1, so the comparison log is skipped until a forecast
        // exists.
        if (predictedTCPSendTime_ > 0) {
            RVLogDebug(kTag,
                       "[AdaptiveBitrate] mean tcp send time: %.2llfms, previous predict time: %.2llfms, diff "
                       "rate: %.2llf%%",
                       mean, predictedTCPSendTime_, rvRatio(std::fabs(mean - predictedTCPSendTime_) * 100, mean));
        }
        predictedTCPSendTime_ = predictor_->predictWithSendTime(mean);
        // A brief in which outgoing matched or exceeded incoming counts up, otherwise the count
        // goes down. The count is signed and has no floor, so a long run of filling briefs needs
        // as many kept-up briefs to recover.
        if (out - in >= 0) {
            ++bitrateDiffTrending_;
        } else {
            --bitrateDiffTrending_;
        }

        double step = 0;
        // Trend 1 raises and trend 2 lowers, and each clears the kept-up count; any other value
        // falls back to the count rule.
        switch (predictor_->shiftTrending()) {
            case 1:
                step = 1;
                bitrateDiffTrending_ = 0;
                break;
            case 2:
                step = -1;
                bitrateDiffTrending_ = 0;
                break;
            default:
                // For example, after three kept-up briefs in a row starting from zero, with the
                // latest forecast at 2 ms, the step becomes +1 and the count restarts.
                if (bitrateDiffTrending_ >= kKeptUpBriefs && predictedTCPSendTime_ < kFastForecastMs) {
                    step = 1;
                    bitrateDiffTrending_ = 0;
                }
                break;
        }
        // The send-time checks run last so they override any raise; they do not clear the kept-up
        // count.
        if (mean > kLongSendTimeMs) {
            RVLogInfo(kTag, "[AdaptiveBitrate] just encountered a long tcp send time, should shift down bitrate");
            step = -1;
        } else if (mean > kRiskySendTimeMs && bufferCapacity > 0 &&
                   static_cast<double>(bufferCount) / static_cast<double>(bufferCapacity) > kRiskyBufferFill) {
            RVLogInfo(kTag, "[AdaptiveBitrate] current tcp send time is risky, we'd better shift down bitrate");
            step = -1;
        }

        // A cycle is counted even when there is no step, so the bonus window measures evaluations,
        // not shifts.
        if (step == 0) {
            ++cycleCount_;
            return kRVAdaptiveNoChange;
        }
        // The result reports the step's direction even when clamping leaves the bitrate unchanged.
        result = step > 0 ? kRVAdaptiveRaised : kRVAdaptiveLowered;
        shiftedStep = applyBonusOnLevelShiftStep(step);
        next = shiftBitrate(*current, shiftedStep);
        // A shift pinned at a bound clears both bonuses, so repeated pressure against the range
        // does not keep growing them.
        if (next == *current) resetLevelShiftBonus();
        ++cycleCount_;
    }
    if (next != *current) {
        RVLogInfo(kTag, "[AdaptiveBitrate] shift bitrate %s, step: %.1llf, will switch to average bps: %ld",
                  shiftedStep > 0 ? "up" : "down", shiftedStep, static_cast<long>(next));
        // The reload runs on this evaluating thread, and the next evaluation reads the new bitrate
        // back as current.
        session->reloadVideoStreamingAverageBitRate(next);
    }
    return result;
}

// Each accessor takes the lock, so it never reads a value that an evaluation is halfway through
// updating.
double RVAdaptiveBitrateController::predictedTCPSendTime() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return predictedTCPSendTime_;
}

int64_t RVAdaptiveBitrateController::bitrateDiffTrending() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return bitrateDiffTrending_;
}

uint64_t RVAdaptiveBitrateController::cycleCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cycleCount_;
}

uint64_t RVAdaptiveBitrateController::lastLevelUpCycle() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastLevelUpCycle_;
}

uint64_t RVAdaptiveBitrateController::lastLevelDownCycle() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastLevelDownCycle_;
}

double RVAdaptiveBitrateController::levelUpBonus() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return levelUpBonus_;
}

double RVAdaptiveBitrateController::levelDownBonus() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return levelDownBonus_;
}

bool RVAdaptiveBitrateController::hasSendTimePredictor() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return predictor_ != nullptr;
}
