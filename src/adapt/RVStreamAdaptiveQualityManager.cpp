/*
 * Builds the manager around one collector and two controllers, creating defaults for any not
 * given, and routes each stream brief the collector delivers to the controllers by mode and enable
 * flags. Registration with the collector follows the enables: any enabling call registers, and a
 * disabling call unregisters only once both controllers are off. Weighting factors are set only by
 * setMode() and take the enables of that moment, so callers that enable controllers later must
 * call setMode() again to apply the hybrid weights.
 */
#include "adapt/RVStreamAdaptiveQualityManager.h"

#include "adapt/RVAdaptiveBitrateController.h"
#include "adapt/RVDynamicFramerateController.h"

std::shared_ptr<RVStreamAdaptiveQualityManager> RVStreamAdaptiveQualityManager::create(
    std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue) {
    // One collector instance is passed to both controllers and the manager, so all three read the
    // same buffer and briefs.
    auto collector = RVStreamDataCollector::sharedCollector();
    auto framerate = RVDynamicFramerateController::create(collector);
    auto bitrate = RVAdaptiveBitrateController::create(session, workQueue, collector);
    return create(std::move(session), workQueue, std::move(collector), std::move(framerate), std::move(bitrate));
}

std::shared_ptr<RVStreamAdaptiveQualityManager> RVStreamAdaptiveQualityManager::create(
    std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue,
    std::shared_ptr<RVStreamDataCollector> collector,
    std::shared_ptr<RVDynamicFramerateControllerProtocol> framerateController,
    std::shared_ptr<RVAdaptiveBitrateControllerProtocol> bitrateController) {
    // The collector is filled in first because the default controllers below are created with it.
    if (!collector) collector = RVStreamDataCollector::sharedCollector();
    if (!framerateController) framerateController = RVDynamicFramerateController::create(collector);
    if (!bitrateController) bitrateController = RVAdaptiveBitrateController::create(session, workQueue, collector);
    // Plain new because the constructor is private; the shared_ptr is needed before
    // shared_from_this() can work in updateRegistration().
    std::shared_ptr<RVStreamAdaptiveQualityManager> m(new RVStreamAdaptiveQualityManager(
        std::move(session), workQueue, std::move(collector), std::move(framerateController),
        std::move(bitrateController)));
    // Both enables are still false here, so this stores the mode and leaves both weighting factors
    // as the controllers set them.
    m->setMode(kModeHybrid);
    return m;
}

RVStreamAdaptiveQualityManager::RVStreamAdaptiveQualityManager(
    std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue,
    std::shared_ptr<RVStreamDataCollector> collector,
    std::shared_ptr<RVDynamicFramerateControllerProtocol> framerateController,
    std::shared_ptr<RVAdaptiveBitrateControllerProtocol> bitrateController)
    : session_(std::move(session)),
      workQueue_(workQueue),
      collector_(std::move(collector)),
      framerateController_(std::move(framerateController)),
      bitrateController_(std::move(bitrateController)) {}

// shared_from_this() is unusable in a destructor, so the collector is told by raw pointer.
RVStreamAdaptiveQualityManager::~RVStreamAdaptiveQualityManager() { collector_->removeStreamObserver(this); }

void RVStreamAdaptiveQualityManager::setMode(uint64_t mode) {
    mode_ = mode;
    const bool bitrateOn = bitrateEnabled_.load();
    const bool fpsOn = fpsEnabled_.load();
    // Example: mode 2 with only the bitrate enabled matches neither branch, so no factor changes.
    if (mode == kModeBitrateFirst || mode == kModeFramerateFirst) {
        if (bitrateOn) bitrateController_->setWeightingFactor(1.0);
        if (fpsOn) framerateController_->setWeightingFactor(1.0);
    } else if (bitrateOn && fpsOn) {
        bitrateController_->setWeightingFactor(kHybridBitrateWeight);
        framerateController_->setWeightingFactor(kHybridFramerateWeight);
    }
}

// shared_from_this() requires the manager to be owned by a shared_ptr, which both create()
// overloads ensure.
void RVStreamAdaptiveQualityManager::updateRegistration(bool enabling) {
    if (enabling) {
        collector_->addStreamObserver(shared_from_this());
    } else if (!bitrateEnabled_.load() && !fpsEnabled_.load()) {
        collector_->removeStreamObserver(this);
    }
}

void RVStreamAdaptiveQualityManager::fpsControllerEnable(bool enable, uint64_t expectedFPS) {
    // Stored before updateRegistration() so its both-off check sees the new value.
    fpsEnabled_ = enable;
    updateRegistration(enable);
    framerateController_->fpsControllerEnable(enable, expectedFPS);
}

void RVStreamAdaptiveQualityManager::setBitrateControllerEnable(bool enable) {
    // exchange() stores the new flag and yields the old one in one step; an unchanged flag returns
    // before touching registration or the controller.
    if (bitrateEnabled_.exchange(enable) == enable) return;
    updateRegistration(enable);
    bitrateController_->setBitrateControllerEnable(enable);
}

void RVStreamAdaptiveQualityManager::setMaxVideoBitrate(uint64_t bitrate) {
    maxVideoBitrate_ = bitrate;
    bitrateController_->setMaxVideoBitrate(bitrate);
}

void RVStreamAdaptiveQualityManager::setMinVideoBitrate(uint64_t bitrate) {
    minVideoBitrate_ = bitrate;
    bitrateController_->setMinVideoBitrate(bitrate);
}

bool RVStreamAdaptiveQualityManager::fpsControllerNeedDropFrame() {
    return framerateController_->fpsControllerNeedDropFrame();
}

void RVStreamAdaptiveQualityManager::streamDataCollectorDidUpdateStreamBriefDidEnterBackground(
    const std::shared_ptr<RVStreamDataCollector>& collector, const RVStreamBrief& brief, bool didEnterBackground) {
    // Each flag is read once, so all branches below judge this brief by the same values.
    const bool fpsOn = fpsEnabled_.load();
    const bool bitrateOn = bitrateEnabled_.load();
    auto& fps = *framerateController_;
    auto& bitrate = *bitrateController_;
    if (fpsOn && !bitrateOn) {
        fps.fpsControllerUpdateWithStreamBrief(brief, didEnterBackground);
        return;
    }
    if (bitrateOn && !fpsOn) {
        bitrate.bitrateControllerEvaluateWithStreamBrief(brief, didEnterBackground);
        return;
    }
    switch (mode_.load()) {
        case kModeBitrateFirst: {
            const unsigned r = bitrate.bitrateControllerEvaluateWithStreamBrief(brief, didEnterBackground);
            // Example: the bitrate was lowered and now sits at its minimum, so the frame rate is
            // evaluated on the same brief; a raise that stays below the maximum leaves the frame
            // rate alone.
            if ((r == kRVAdaptiveLowered && bitrate.bitrateReachedLowerBound()) ||
                (r == kRVAdaptiveRaised && bitrate.bitrateReachedUpperBound())) {
                fps.fpsControllerUpdateWithStreamBrief(brief, didEnterBackground);
            }
            break;
        }
        case kModeFramerateFirst: {
            const unsigned r = fps.fpsControllerUpdateWithStreamBrief(brief, didEnterBackground);
            if ((r == kRVAdaptiveRaised && fps.fpsReachedUpperBound()) ||
                (r == kRVAdaptiveLowered && fps.fpsReachedLowerBound())) {
                bitrate.bitrateControllerEvaluateWithStreamBrief(brief, didEnterBackground);
            }
            break;
        }
        // Covers mode 2 and any larger value; the frame rate is evaluated before the bitrate.
        default:
            fps.fpsControllerUpdateWithStreamBrief(brief, didEnterBackground);
            bitrate.bitrateControllerEvaluateWithStreamBrief(brief, didEnterBackground);
            break;
    }
}
