/*
 * Paces captured frames and adjusts the target frame rate once per stream brief.
 * fpsControllerNeedDropFrame compares the time since the last accepted frame with an allowed
 * interval derived from the target. fpsControllerUpdateWithStreamBrief lowers the target on
 * dropped frames, slow sends or a buffer that keeps filling, and raises it toward the expected
 * rate when the buffer drains and its smoothed size stays low. The per-brief state sits behind a
 * mutex, while the drop check reads only atomics and takes no lock.
 */
#include "adapt/RVDynamicFramerateController.h"

#include <algorithm>
#include <cmath>

#include "adapt/RVSendTimeLimits.h"
#include "adapt/RVStreamBrief.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

using platform::Clock;

namespace {
using rvadapt::kLongSendTimeMs;
using rvadapt::kRiskyBufferFill;
using rvadapt::kRiskySendTimeMs;
constexpr int64_t kFillingBriefs = 2;  // briefs of a filling buffer before the third lowers

// 1000 / fps in single precision, as the encoder's frame clock has always used it.
double intervalForRate(uint64_t fps) {
    // A zero rate gives an interval of 0, which lets frames through in the drop check.
    return fps == 0 ? 0.0 : static_cast<double>(1000.0f / static_cast<float>(fps));
}
}  // namespace

std::shared_ptr<RVDynamicFramerateController> RVDynamicFramerateController::create(
    std::shared_ptr<RVStreamDataCollector> collector) {
    // A null collector is replaced by the shared one, so updates read collector_ without a check.
    if (!collector) collector = RVStreamDataCollector::sharedCollector();
    return std::shared_ptr<RVDynamicFramerateController>(new RVDynamicFramerateController(std::move(collector)));
}

RVDynamicFramerateController::RVDynamicFramerateController(std::shared_ptr<RVStreamDataCollector> collector)
    : collector_(std::move(collector)) {
    // The initial target goes through setTargetFrameRate so that the intervals and the frame clock
    // are set from the start.
    setTargetFrameRate(kInitialFrameRate);
}

void RVDynamicFramerateController::setInterval(double ms) {
    minIntervalMs_ = ms;
    // Only a share of the nominal interval is enforced, so frames that arrive slightly early are
    // still accepted. Restarting the clock means the first frame after any rate change is measured
    // from the moment of the change.
    allowedIntervalMs_ = kAllowedIntervalShare * ms;
    lastVideoFrameNs_ = Clock::monotonicNs();
}

void RVDynamicFramerateController::setTargetFrameRate(uint64_t fps) {
    targetFPS_ = fps;
    setInterval(intervalForRate(fps));
}

void RVDynamicFramerateController::setMinVideoFrameIntervalInMs(double ms) {
    const bool usable = std::isfinite(ms) && ms > 0;
    // For example, 40 ms gives 25 fps, and 3000 ms rounds to 0, so the target becomes 0 while the
    // 3000 ms interval is kept. Zero, negative, infinite or NaN input clears both.
    const double rate = usable ? std::round(1000.0 / ms) : 0.0;
    targetFPS_ = rate >= 1.0 ? static_cast<uint64_t>(rate) : 0;
    setInterval(usable ? ms : 0.0);
}

uint64_t RVDynamicFramerateController::maxVideoFrameRateFromRateController() const {
    const uint64_t target = targetFPS_.load();
    // A target of 0 means no limit of its own, so the expected rate stands in.
    return target == 0 ? expectedFPS_.load() : target;
}

void RVDynamicFramerateController::fpsControllerEnable(bool enable, uint64_t expectedFPS) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeating the same settings returns early, so the target and frame clock are not reset. Any
    // change resets the target to expectedFPS, which discards earlier lowering.
    if (enable == enabled_.load() && expectedFPS == expectedFPS_.load()) return;
    expectedFPS_ = expectedFPS;
    enabled_ = enable;
    setTargetFrameRate(expectedFPS);
}

bool RVDynamicFramerateController::fpsControllerNeedDropFrame() {
    if (!enabled_.load()) return false;
    const uint64_t now = Clock::monotonicNs();
    // Signed: the clock may have been restarted by another thread just after `now` was read.
    const auto sinceLast = static_cast<int64_t>(now - lastVideoFrameNs_.load());
    // Only accepted frames move the mark, so a dropped frame does not push the next acceptance
    // further out. A negative elapsed time also counts as too early.
    if (static_cast<double>(sinceLast) / 1e6 < allowedIntervalMs_.load()) return true;
    lastVideoFrameNs_ = now;
    return false;
}

bool RVDynamicFramerateController::fpsReachedLowerBound() const {
    const double candidate =
        static_cast<double>(maxVideoFrameRateFromRateController()) - kFrameRateStep * weightingFactor_.load();
    // The comparison is negated so that a NaN weighting factor also reports the bound as reached,
    // matching the test that makes limitLessFrame do nothing.
    return !(candidate >= static_cast<double>(kMinimumFrameRate));
}

bool RVDynamicFramerateController::fpsReachedUpperBound() const {
    return maxVideoFrameRateFromRateController() >= expectedFPS_.load();
}

// The step is taken from the effective rate, so with a target of 0 the first lowering starts from
// the expected rate. With a weighted step of 7.5, for example, 30 becomes 22.5, which truncates to
// 22.
void RVDynamicFramerateController::limitLessFrame() {
    const uint64_t current = maxVideoFrameRateFromRateController();
    const double candidate = static_cast<double>(current) - kFrameRateStep * weightingFactor_.load();
    if (!(candidate >= static_cast<double>(kMinimumFrameRate))) return;
    // candidate is at least 10 and at most the current rate, so the conversion is in range.
    const auto next = static_cast<uint64_t>(candidate);
    RVLogInfo(kRVLogTagNetwork, "[Dynamic FrameRate] decrease framerate: %lu to : %lu", current, next);
    setTargetFrameRate(next);
}

void RVDynamicFramerateController::allowMoreFrame() {
    const uint64_t current = maxVideoFrameRateFromRateController();
    const uint64_t expected = expectedFPS_.load();
    // At or above the expected rate nothing changes, so no raise ever goes past expectedFPS.
    if (current >= expected) return;
    double candidate = static_cast<double>(current) + kFrameRateStep * weightingFactor_.load();
    if (std::isnan(candidate)) return;
    // The clamp also keeps a negative weighting factor from producing a negative rate. For
    // example, 20 with a weighted step of 10 and an expected rate of 25 gives 25.
    candidate = std::clamp(candidate, 0.0, static_cast<double>(expected));
    const auto next = static_cast<uint64_t>(candidate);
    RVLogInfo(kRVLogTagNetwork, "[Dynamic FrameRate] increase framerate: %lu to : %lu", current, next);
    setTargetFrameRate(next);
}

unsigned RVDynamicFramerateController::fpsControllerUpdateWithStreamBrief(const RVStreamBrief& brief,
                                                                          bool isBackground) {
    // Returning here skips the buffer predictor, so its smoothing covers only foreground briefs
    // that arrive while the controller is enabled.
    if (!enabled_.load() || isBackground) return kRVAdaptiveNoChange;
    const auto& samples = brief.bufferSizeSamples();
    // The latest sample stands for the current fill, and an empty list counts as an empty buffer.
    const uint64_t last = samples.empty() ? 0 : samples.back();
    const uint64_t capacity = collector_->maxSendingBufferSize();
    const double out = brief.bufferOutgoingBitrate();
    const double in = brief.bufferIncomingBitrate();
    const double mean = brief.meanTcpSendTimeInMilliseconds();

    std::lock_guard<std::mutex> lock(mutex_);
    // The predictor is fed before any decision, so every counted brief advances it, including
    // those that lower on drops.
    const uint64_t predicted = bufferPredictor_.predictWithPreviousSamples(samples);
    // Any dropped audio or video frame lowers the rate at once and leaves the filling count as it
    // was.
    if (brief.droppedVideoFrameCount() > 0 || brief.droppedAudioFrameCount() > 0) {
        limitLessFrame();
        return kRVAdaptiveLowered;
    }
    const bool riskyFill = capacity > 0 && static_cast<double>(last) / static_cast<double>(capacity) > kRiskyBufferFill;
    if (mean > kLongSendTimeMs || (mean > kRiskySendTimeMs && riskyFill)) {
        RVLogInfo(kRVLogTagNetwork, "just encountered a long tcp send time, should shift down bitrate");
        limitLessFrame();
        return kRVAdaptiveLowered;
    }
    if (in > out) {
        // Because of the post-increment, starting from 0 the first two filling briefs only count,
        // and the third lowers the rate and restarts the count.
        if (bufferSizeLevelUpCount_++ >= kFillingBriefs) {
            limitLessFrame();
            bufferSizeLevelUpCount_ = 0;
            return kRVAdaptiveLowered;
        }
        return kRVAdaptiveNoChange;
    }
    // A draining buffer raises the rate only while the smoothed size is under the risky share of
    // capacity, so a zero capacity never raises. Equal rates change nothing and keep the count.
    if (in < out && kRiskyBufferFill * static_cast<double>(capacity) > static_cast<double>(predicted)) {
        // From 0, one draining brief raises the rate. After two filling briefs the count is 2, so
        // it takes two draining briefs.
        if (--bufferSizeLevelUpCount_ <= 0) {
            allowMoreFrame();
            bufferSizeLevelUpCount_ = 0;
            return kRVAdaptiveRaised;
        }
    }
    return kRVAdaptiveNoChange;
}

// Reads under the mutex, so the value is never caught in the middle of an update.
int64_t RVDynamicFramerateController::bufferSizeLevelUpCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bufferSizeLevelUpCount_;
}

uint64_t RVDynamicFramerateController::predictedBufferSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bufferPredictor_.predictedBufferSize();
}
