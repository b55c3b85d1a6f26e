#pragma once
// The one object through which the streaming session controls adaptation. It owns a bitrate
// controller and a frame-rate controller, observes the stream data collector while at least
// one of them is enabled, and hands each stream brief to them by its mode:
//   0 bitrate first: the frame rate follows only when the bitrate lowered at its minimum or
//     raised at its maximum;
//   1 frame rate first: the bitrate follows only when the frame rate lowered at its floor or
//     raised at the expected rate;
//   2 (or above) both: the frame rate, then the bitrate.
// With only one controller enabled, that one alone evaluates.
// setMode() sets the controllers' weighting factors from the enables of that moment: 1.0 for
// each enabled controller in modes 0 and 1; 0.6 (bitrate) and 0.4 (frame rate) in mode 2 when
// both are enabled, otherwise unchanged.
//
// The manager registers with the collector by a weak handle and unregisters when it goes
// away. Its flags and values are atomics: enables, range and mode are set from the
// application's or the session's thread, briefs arrive on the collector's queue and the frame
// gate is asked on the session's queue.
#include <atomic>
#include <cstdint>
#include <memory>

#include "adapt/RVAdaptiveBitrateControllerProtocol.h"
#include "adapt/RVAdaptiveStreamingSessionProtocol.h"
#include "adapt/RVDynamicFramerateControllerProtocol.h"
#include "adapt/RVStreamDataCollector.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

class RVStreamAdaptiveQualityManager : public RVStreamDataCollectorProtocol,
                                       public std::enable_shared_from_this<RVStreamAdaptiveQualityManager> {
public:
    static constexpr uint64_t kModeBitrateFirst = 0;
    static constexpr uint64_t kModeFramerateFirst = 1;
    static constexpr uint64_t kModeHybrid = 2;
    static constexpr double kHybridBitrateWeight = 0.6;
    static constexpr double kHybridFramerateWeight = 0.4;

    // The library's manager: new controllers for the session (held weakly) and the work queue
    // (held weakly, passed to the bitrate controller), observing the shared collector.
    static std::shared_ptr<RVStreamAdaptiveQualityManager> create(
        std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue);
    // The same with a given collector and given controllers.
    static std::shared_ptr<RVStreamAdaptiveQualityManager> create(
        std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session, const platform::DispatchQueuePtr& workQueue,
        std::shared_ptr<RVStreamDataCollector> collector,
        std::shared_ptr<RVDynamicFramerateControllerProtocol> framerateController,
        std::shared_ptr<RVAdaptiveBitrateControllerProtocol> bitrateController);
    ~RVStreamAdaptiveQualityManager() override;

    void setMode(uint64_t mode);
    uint64_t mode() const { return mode_.load(); }

    // Stores the flag (even when unchanged), registers with the collector when enabling,
    // unregisters when disabling with the bitrate controller off too, then passes both values
    // to the frame-rate controller.
    void fpsControllerEnable(bool enable, uint64_t expectedFPS);
    bool isFPSControllerEnabled() const { return fpsEnabled_.load(); }
    // Nothing when unchanged; otherwise as above, for the bitrate controller.
    void setBitrateControllerEnable(bool enable);
    bool isBitrateControllerEnabled() const { return bitrateEnabled_.load(); }
    void setMaxVideoBitrate(uint64_t bitrate);
    uint64_t maxVideoBitrate() const { return maxVideoBitrate_.load(); }
    void setMinVideoBitrate(uint64_t bitrate);
    uint64_t minVideoBitrate() const { return minVideoBitrate_.load(); }
    // The frame-rate controller's gate.
    bool fpsControllerNeedDropFrame();

    void streamDataCollectorDidUpdateStreamBriefDidEnterBackground(const std::shared_ptr<RVStreamDataCollector>& collector,
                                                                   const RVStreamBrief& brief,
                                                                   bool didEnterBackground) override;

    const std::shared_ptr<RVDynamicFramerateControllerProtocol>& framerateController() const {
        return framerateController_;
    }
    const std::shared_ptr<RVAdaptiveBitrateControllerProtocol>& bitrateController() const { return bitrateController_; }
    const std::shared_ptr<RVStreamDataCollector>& collector() const { return collector_; }
    std::weak_ptr<platform::DispatchQueue> workQueue() const { return workQueue_; }

private:
    RVStreamAdaptiveQualityManager(std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session,
                                   const platform::DispatchQueuePtr& workQueue,
                                   std::shared_ptr<RVStreamDataCollector> collector,
                                   std::shared_ptr<RVDynamicFramerateControllerProtocol> framerateController,
                                   std::shared_ptr<RVAdaptiveBitrateControllerProtocol> bitrateController);
    void updateRegistration(bool enabling);

    const std::weak_ptr<RVAdaptiveStreamingSessionProtocol> session_;
    const std::weak_ptr<platform::DispatchQueue> workQueue_;
    const std::shared_ptr<RVStreamDataCollector> collector_;
    const std::shared_ptr<RVDynamicFramerateControllerProtocol> framerateController_;
    const std::shared_ptr<RVAdaptiveBitrateControllerProtocol> bitrateController_;
    std::atomic<bool> bitrateEnabled_{false};
    std::atomic<bool> fpsEnabled_{false};
    std::atomic<uint64_t> maxVideoBitrate_{0};
    std::atomic<uint64_t> minVideoBitrate_{0};
    std::atomic<uint64_t> mode_{kModeHybrid};
};
