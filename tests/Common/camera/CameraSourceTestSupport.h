/*
 * A test creates and starts a source with start(), then calls step or stepFor to move the fake
 * clock forward; each step flushes the current camera device and waits for the operation queue to
 * go idle. The delegate's recorded results can then be read under its lock and sampled with bgraAt
 * or yuvAt. The sampled values are compared against the input colours, or against expectedYuv of
 * those colours. SetUp and TearDown reset the shared device registry, and SetUp also resets
 * capture authorization, so no devices or permission state carry over between tests.
 */
#pragma once
// A camera source on synthetic cameras driven by a fake clock, a delegate that keeps what it
// is given, and readers for the pattern's colours in BGRA, NV12 and planar frames.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

#include "Common/camera/RVCameraSource.h"
#include "platform/runtime/Clock.h"

namespace cameratest {

// Every record and hook is guarded by one mutex, because callbacks arrive on the source's threads
// while the test thread reads.
class RecordingCameraDelegate : public RVCameraSourceDelegate {
public:
    std::optional<platform::PixelBufferPtr> cameraSourceDidGetOriginPixelBuffer(
        RVCameraSource& source, const platform::PixelBufferPtr& buffer, const platform::SampleTimingInfo&) override {
        // The replacement is copied under the lock and called after unlocking, so it can take its
        // time or call the accessors. With no replacement set, the frame passes through unchanged.
        std::function<platform::PixelBufferPtr(const platform::PixelBufferPtr&)> replace;
        {
            std::lock_guard lock(mutex_);
            ++origins_;
            replace = replace_;
        }
        if (replace) return replace(buffer);
        return buffer;
    }
    void cameraSourceDidGetResultPixelBuffer(RVCameraSource& source, const platform::PixelBufferPtr& buffer,
                                             const platform::SampleTimingInfo& timing) override {
        // The hook is run after the lock is released, so a hook that calls results() or another
        // accessor cannot deadlock on the non-recursive mutex.
        std::function<void(RVCameraSource&)> hook;
        {
            std::lock_guard lock(mutex_);
            results_.push_back(buffer);
            timings_.push_back(timing);
            onOperationQueue_.push_back(source.operationQueue()->isCurrent());
            hook = onResult_;
        }
        if (hook) hook(source);
    }

    void cameraSourceDidFailWithError(RVCameraSource& source, const platform::ErrorPtr& error) override {
        std::lock_guard lock(mutex_);
        failures_.push_back(error);
        // This flag starts true and stays true only while every failure arrives on the operation
        // queue, so it also reads true when there are no failures.
        failuresOnOperationQueue_ = failuresOnOperationQueue_ && source.operationQueue()->isCurrent();
    }
    std::vector<platform::ErrorPtr> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    bool failuresOnOperationQueue() const {
        std::lock_guard lock(mutex_);
        return failuresOnOperationQueue_;
    }

    size_t resultCount() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    size_t originCount() const {
        std::lock_guard lock(mutex_);
        return origins_;
    }
    std::vector<platform::PixelBufferPtr> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<platform::SampleTimingInfo> timings() const {
        std::lock_guard lock(mutex_);
        return timings_;
    }
    platform::PixelBufferPtr last() const {
        std::lock_guard lock(mutex_);
        return results_.empty() ? nullptr : results_.back();
    }
    // This returns true when no results have been recorded.
    bool allOnOperationQueue() const {
        std::lock_guard lock(mutex_);
        for (bool b : onOperationQueue_) {
            if (!b) return false;
        }
        return true;
    }
    // Failures and the per-result queue flags are kept. Only results, timings and the origin count
    // are cleared.
    void clear() {
        std::lock_guard lock(mutex_);
        results_.clear();
        timings_.clear();
        origins_ = 0;
    }
    void setOnResult(std::function<void(RVCameraSource&)> hook) {
        std::lock_guard lock(mutex_);
        onResult_ = std::move(hook);
    }
    void setReplace(std::function<platform::PixelBufferPtr(const platform::PixelBufferPtr&)> replace) {
        std::lock_guard lock(mutex_);
        replace_ = std::move(replace);
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::PixelBufferPtr> results_;
    std::vector<platform::SampleTimingInfo> timings_;
    std::vector<bool> onOperationQueue_;
    size_t origins_ = 0;
    std::vector<platform::ErrorPtr> failures_;
    bool failuresOnOperationQueue_ = true;
    std::function<void(RVCameraSource&)> onResult_;
    std::function<platform::PixelBufferPtr(const platform::PixelBufferPtr&)> replace_;
};

// 480 x 360 landscape frames (landscape right shows the sensor picture as it is), 10 a second.
inline RVVideoCaptureConfiguration landscapeConfiguration(int64_t position = 1, uint64_t rate = 10) {
    // The preset, orientation, frame rate and camera position are set over the defaults, and the
    // position defaults to 1.
    RVVideoCaptureConfiguration config = RVVideoCaptureConfiguration::defaultConfiguration();
    config.setSessionPreset(std::string(platform::kCaptureSessionPresetMedium));
    config.setVideoOrientation(3);
    config.setVideoFrameRate(rate);
    config.setPosition(position);
    return config;
}

// The camera source's current device: let the clock run `ms` and wait until every frame
// that fell due has been through the pipeline.
inline void step(platform::FakeClock& clock, RVCameraSource& source, uint64_t ms) {
    // The clock moves first so frames fall due. The flush pushes them into the pipeline, and the
    // empty sync returns only once everything queued before it has run. If there is no device
    // input, only the queue is drained.
    clock.advanceMs(ms);
    if (auto input = source.captureDeviceInput()) input->device()->flushForTesting();
    source.operationQueue()->sync([] {});
}

inline void stepFor(platform::FakeClock& clock, RVCameraSource& source, uint64_t totalMs, uint64_t stepMs = 10) {
    // The total is rounded up to whole steps. For example, 25 ms in 10 ms steps runs three steps,
    // or 30 ms.
    for (uint64_t t = 0; t < totalMs; t += stepMs) step(clock, source, stepMs);
}

// B, G, R, A of a BGRA frame at a normalised point.
inline std::array<int, 4> bgraAt(platform::PixelBuffer& frame, double u, double v) {
    platform::PixelBuffer::ScopedLock lock(frame, platform::PixelBuffer::kLockReadOnly);
    // Clamping keeps u = 1.0 inside the frame. On a 480-wide frame, 1.0 × 480 = 480 becomes column
    // 479.
    const int x = std::min(frame.width() - 1, static_cast<int>(u * frame.width()));
    const int y = std::min(frame.height() - 1, static_cast<int>(v * frame.height()));
    const uint8_t* p = frame.baseAddress() + frame.bytesPerRow() * y + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Y, Cb, Cr of an NV12 or three-plane frame at a normalised point.
inline std::array<int, 3> yuvAt(platform::PixelBuffer& frame, double u, double v) {
    platform::PixelBuffer::ScopedLock lock(frame, platform::PixelBuffer::kLockReadOnly);
    const int x = std::min(frame.width() - 1, static_cast<int>(u * frame.width()));
    const int y = std::min(frame.height() - 1, static_cast<int>(v * frame.height()));
    const int luma = frame.baseAddressOfPlane(0)[frame.bytesPerRowOfPlane(0) * y + x];
    if (frame.planeCount() == 2) {
        // NV12 keeps Cb and Cr interleaved at half resolution both ways. For x = 101 and y = 51,
        // the pair is read at row 25, byte 100.
        const uint8_t* c = frame.baseAddressOfPlane(1) + frame.bytesPerRowOfPlane(1) * (y / 2) + (x / 2) * 2;
        return {luma, c[0], c[1]};
    }
    // Three-plane frames keep separate half-resolution Cb and Cr planes, read at (x/2, y/2).
    const int cb = frame.baseAddressOfPlane(1)[frame.bytesPerRowOfPlane(1) * (y / 2) + x / 2];
    const int cr = frame.baseAddressOfPlane(2)[frame.bytesPerRowOfPlane(2) * (y / 2) + x / 2];
    return {luma, cb, cr};
}

// The BT.601 full-range values the converters give for an 8-bit BGRA colour.
inline std::array<int, 3> expectedYuv(const uint8_t bgra[4]) {
    const double b = bgra[0] / 255.0, g = bgra[1] / 255.0, r = bgra[2] / 255.0;
    // For white, y = 0.257 + 0.504 + 0.098 + 0.0625 = 0.9215, which becomes 235. Cb and Cr are
    // both 0.5, which becomes 128. For black, y = 0.0625 × 255 ≈ 16.
    const double y = 0.257 * r + 0.504 * g + 0.098 * b + 0.0625;
    const double cb = -0.148 * r - 0.291 * g + 0.439 * b + 0.5;
    const double cr = 0.439 * r - 0.368 * g - 0.071 * b + 0.5;
    return {static_cast<int>(std::lround(y * 255)), static_cast<int>(std::lround(cb * 255)),
            static_cast<int>(std::lround(cr * 255))};
}

// Normalised (u, v) centres of the top-left, top-right, bottom-left and bottom-right quadrants, in
// that order.
inline constexpr double kQuadrantCentres[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};

// A flat-colour image (BGRA bytes) of a size in pixels.
inline platform::gpu::ImagePtr solidImage(int width, int height, std::array<uint8_t, 4> bgra) {
    // Rows are packed tightly, so the row stride passed on is width × 4.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) std::copy(bgra.begin(), bgra.end(), pixels.begin() + i);
    return platform::gpu::Image::create(width, height, platform::gpu::PixelOrder::kBGRA, pixels.data(),
                                        static_cast<size_t>(width) * 4);
}

class CameraSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::CaptureDeviceRegistry::shared().reset();
        platform::CaptureAuthorization::reset();
    }
    void TearDown() override {
        // The source is stopped and freed before the registry is reset.
        if (source) source->stopRunning();
        source.reset();
        platform::CaptureDeviceRegistry::shared().reset();
    }
    // Creates, sets up and starts a source with `config`, this fixture's delegate attached.
    void start(const RVVideoCaptureConfiguration& config, uint64_t outputFormat = 2) {
        source = RVCameraSource::create(config);
        source->setDelegate(delegate);
        source->setOutputFormat(outputFormat);
        // An ASSERT inside a helper returns only from start(), so on failure the source is left
        // set up but not started, and the calling test goes on unless it checks for a fatal
        // failure.
        ASSERT_TRUE(source->setupCaptureSession());
        source->startRunning();
    }
    // This assumes the source already has a device input.
    platform::CaptureDevicePtr device() const { return source->captureDeviceInput()->device(); }

    platform::FakeClock clock;
    std::shared_ptr<RecordingCameraDelegate> delegate = std::make_shared<RecordingCameraDelegate>();
    std::shared_ptr<RVCameraSource> source;
};

}  // namespace cameratest
