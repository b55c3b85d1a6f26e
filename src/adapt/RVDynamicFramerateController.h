#pragma once
// Lowers and raises the frame rate that reaches the video encoder when the network cannot
// keep up, by gating frames: before each captured frame is encoded the session asks
// fpsControllerNeedDropFrame(), which drops frames arriving sooner than 0.8 x the target's
// frame interval after the last kept one (on the monotonic clock).
//
// The target is a whole number of frames per second, from 10 up to the expected capture
// rate; the interval is derived from it. Once per stream brief it moves by 5 x the weighting
// factor: down when the buffer dropped frames, when writes are slow (mean above 50 ms, or
// above 20 ms with the buffer more than a fifth full) or when data entered the buffer faster
// than it left in three briefs running; up once data leaves faster again while the predicted
// buffer stays under a fifth of its capacity. The bounds are reached when a step in that
// direction could not move the target any more.
//
// Thread-safe: the gate is asked on the session's queue, updates come from the queue that
// delivers briefs, settings from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapt/RVBufferSizePredictor.h"
#include "adapt/RVDynamicFramerateControllerProtocol.h"
#include "adapt/RVStreamDataCollector.h"

class RVDynamicFramerateController : public RVDynamicFramerateControllerProtocol,
                                     public std::enable_shared_from_this<RVDynamicFramerateController> {
public:
    static constexpr uint64_t kMinimumFrameRate = 10;
    static constexpr double kFrameRateStep = 5.0;
    static constexpr uint64_t kInitialFrameRate = 30;
    // The gate lets a frame through once this share of the frame interval has passed.
    static constexpr double kAllowedIntervalShare = 0.8;

    // The buffer's capacity is read from `collector` (the shared collector when null).
    static std::shared_ptr<RVDynamicFramerateController> create(std::shared_ptr<RVStreamDataCollector> collector = nullptr);

    // When the flag or the rate differs from the stored ones: stores both and sets the target
    // to the expected rate.
    void fpsControllerEnable(bool enable, uint64_t expectedFPS) override;
    bool fpsControllerNeedDropFrame() override;
    unsigned fpsControllerUpdateWithStreamBrief(const RVStreamBrief& brief, bool isBackground) override;
    bool isFPSControllerEnabled() const override { return enabled_.load(); }
    // A lowering step would leave the target where it is (it is at its floor).
    bool fpsReachedLowerBound() const override;
    // The target is at (or above) the expected capture rate.
    bool fpsReachedUpperBound() const override;
    double weightingFactor() const override { return weightingFactor_.load(); }
    void setWeightingFactor(double factor) override { weightingFactor_ = factor; }

    // One step up or down (see the class comment); each change restarts the gate's clock.
    void allowMoreFrame();
    void limitLessFrame();

    // The target frame rate (the expected rate while no interval is set).
    uint64_t maxVideoFrameRateFromRateController() const;
    uint64_t expectedVideoCaptureFPS() const { return expectedFPS_.load(); }
    double minVideoFrameIntervalInMs() const { return minIntervalMs_.load(); }
    double allowedVideoFrameIntervalInMs() const { return allowedIntervalMs_.load(); }
    // Sets the interval directly (the target becomes the nearest whole rate) and restarts the
    // gate's clock.
    void setMinVideoFrameIntervalInMs(double ms);
    int64_t bufferSizeLevelUpCount() const;
    uint64_t predictedBufferSize() const;

private:
    explicit RVDynamicFramerateController(std::shared_ptr<RVStreamDataCollector> collector);
    void setTargetFrameRate(uint64_t fps);
    void setInterval(double ms);

    const std::shared_ptr<RVStreamDataCollector> collector_;
    std::atomic<double> weightingFactor_{1.0};
    std::atomic<bool> enabled_{false};
    std::atomic<uint64_t> expectedFPS_{0};
    std::atomic<uint64_t> targetFPS_{0};
    std::atomic<double> minIntervalMs_{0};
    std::atomic<double> allowedIntervalMs_{0};
    std::atomic<uint64_t> lastVideoFrameNs_{0};

    // Guards the enable pair's update and the brief-to-brief state.
    mutable std::mutex mutex_;
    RVBufferSizePredictor bufferPredictor_;
    int64_t bufferSizeLevelUpCount_ = 0;
};
