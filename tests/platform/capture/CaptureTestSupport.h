#pragma once
// Helpers for the capture tests: a data-output delegate that keeps what it receives (and can
// hold the queue to make frames late), a session around one camera, and the expected pattern
// colour at a point of a turned and mirrored frame.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include <tidecast/platform/capture/CaptureSession.h>
#include "platform/runtime/Clock.h"

namespace capturetest {

class RecordingOutputDelegate : public platform::CaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput&, const platform::SampleBufferPtr& sample,
                                            platform::CaptureConnection&) override {
        std::unique_lock lock(mutex_);
        samples_.push_back(sample);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    platform::SampleBufferPtr last() const {
        std::lock_guard lock(mutex_);
        return samples_.empty() ? nullptr : samples_.back();
    }
    std::vector<platform::SampleBufferPtr> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // While held, the delegate does not return from a frame.
    void hold(bool holding) {
        std::lock_guard lock(mutex_);
        holding_ = holding;
        cv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<platform::SampleBufferPtr> samples_;
    bool holding_ = false;
};

// A sink that counts its frames.
struct CountingSink : platform::CaptureFrameSink {
    std::atomic<int> frames{0};
    void captureDeviceDidProduceFrame(const platform::PixelBufferPtr&, const platform::SampleTimingInfo&) override {
        ++frames;
    }
};

// A sink that stops the device from inside its frame number `stopAt` (from 1), as a camera
// source does: the device then produces nothing after that frame. It keeps the frames.
struct StoppingSink : CountingSink {
    platform::CaptureDevicePtr device;
    int stopAt = 1;
    void captureDeviceDidProduceFrame(const platform::PixelBufferPtr& frame,
                                      const platform::SampleTimingInfo& timing) override {
        {
            std::lock_guard lock(mutex_);
            kept_.push_back(frame);
        }
        CountingSink::captureDeviceDidProduceFrame(frame, timing);
        if (frames == stopAt) device->stopProducing();
    }
    std::vector<platform::PixelBufferPtr> kept() const {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::PixelBufferPtr> kept_;
};

// A session with `device` as its input and a data output that records every frame.
struct Rig {
    platform::CaptureDevicePtr device;
    platform::CaptureSessionPtr session;
    platform::CaptureVideoDataOutputPtr output;
    std::shared_ptr<RecordingOutputDelegate> delegate = std::make_shared<RecordingOutputDelegate>();
    platform::DispatchQueuePtr queue = platform::DispatchQueue::create("capture.test.delivery");

    explicit Rig(platform::CaptureDevicePtr d, const std::string& preset = platform::kCaptureSessionPresetMedium)
        : device(std::move(d)) {
        session = platform::CaptureSession::create();
        session->setSessionPreset(preset);
        auto input = platform::CaptureDeviceInput::create(device);
        EXPECT_TRUE(session->canAddInput(input));
        session->addInput(input);
        output = platform::CaptureVideoDataOutput::create();
        output->setSampleBufferDelegate(delegate, queue);
        session->addOutput(output);
    }
    platform::CaptureConnectionPtr connection() const {
        return output->connectionWithMediaType(platform::kMediaTypeVideo);
    }
    // Every picture delivered as the camera made it: in its own orientation (landscape, as a
    // file is), and none discarded for coming late.
    void takeEveryPictureAsMade() {
        connection()->setVideoOrientation(3);
        output->setAlwaysDiscardsLateVideoFrames(false);
    }
    // One frame interval of the fake clock, then every frame that fell due is delivered.
    void step(platform::FakeClock& clock, uint64_t ms) {
        clock.advanceMs(ms);
        device->flushForTesting();
        queue->sync([] {});
    }
};

// Plays `camera` in a session at `preset` (no picture dropped on the way) until `count`
// pictures came.
inline std::vector<platform::SampleBufferPtr> firstPictures(
    const platform::CaptureDevicePtr& camera, size_t count,
    const std::string& preset = platform::kCaptureSessionPresetHigh) {
    Rig rig(camera, preset);
    rig.takeEveryPictureAsMade();
    rig.session->startRunning();
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= count; }, std::chrono::seconds(60)));
    rig.session->stopRunning();
    auto samples = rig.delegate->samples();
    if (samples.size() > count) samples.resize(count);
    return samples;
}

// The BGRA pixel at a normalised point of a one-plane frame.
inline std::array<uint8_t, 4> pixelAt(platform::PixelBuffer& frame, double u, double v) {
    platform::PixelBuffer::ScopedLock lock(frame, platform::PixelBuffer::kLockReadOnly);
    const int x = std::min(frame.width() - 1, static_cast<int>(u * frame.width()));
    const int y = std::min(frame.height() - 1, static_cast<int>(v * frame.height()));
    const uint8_t* p = frame.baseAddress() + frame.bytesPerRow() * y + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Whether two BGRA frames hold the same picture.
inline bool samePixels(platform::PixelBuffer& a, platform::PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    platform::PixelBuffer::ScopedLock la(a, platform::PixelBuffer::kLockReadOnly);
    platform::PixelBuffer::ScopedLock lb(b, platform::PixelBuffer::kLockReadOnly);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.baseAddress() + a.bytesPerRow() * y, b.baseAddress() + b.bytesPerRow() * y,
                        static_cast<size_t>(a.width()) * 4) != 0) {
            return false;
        }
    }
    return true;
}

// Where a point (u, v) of a frame delivered with `orientation` and `mirrored` was on the
// landscape sensor picture.
inline platform::Point sensorPointFor(double u, double v, int64_t orientation, bool mirrored) {
    if (mirrored) u = 1 - u;
    switch (orientation) {
        case 1: return {1 - v, u};      // a quarter counter-clockwise
        case 2: return {v, 1 - u};      // a quarter clockwise
        case 4: return {1 - u, 1 - v};  // half a turn
        default: return {u, v};
    }
}

inline std::array<uint8_t, 4> expectedPatternColour(double u, double v, int64_t orientation, bool mirrored) {
    const platform::Point s = sensorPointFor(u, v, orientation, mirrored);
    const auto& c = platform::SyntheticPattern::kQuadrantColors[platform::SyntheticPattern::quadrantAt(s.x, s.y)];
    return {c[0], c[1], c[2], c[3]};
}

// The four quadrant centres, the points of the pattern that neither the bar nor the counter
// ever covers, whatever the turn.
inline constexpr double kQuadrantCentres[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};

}  // namespace capturetest
