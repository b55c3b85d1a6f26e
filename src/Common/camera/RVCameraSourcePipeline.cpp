// What the camera source does with every frame, the still picture that replaces the camera
// (push image) and the overlay views mixed into the streamed picture.
#include <cmath>
#include <utility>

#include <tidecast/encode/RVPixelBuffer.h>
#include <tidecast/encode/RVVideoCompositionDescription.h>
#include "Common/camera/RVCameraSource.h"
#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/gpu/ImagePixelBuffer.h"
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "report/RVStreamQoS.h"

namespace {

// Maps the application state to 0, 1 or 2 for the log lines only; a state outside the switch also
// logs as 0.
long cameraApplicationStateNumber() {
    switch (platform::Application::shared()->state()) {
        case platform::Application::State::Active: return 0;
        case platform::Application::State::Inactive: return 1;
        case platform::Application::State::Background: return 2;
    }
    return 0;
}

// Zero duration and timestamps, each 0/1, for push-image frames, which carry no camera timing.
platform::SampleTimingInfo cameraZeroTiming() {
    platform::SampleTimingInfo timing;
    timing.duration = platform::SampleTime::make(0, 1);
    timing.presentationTimeStamp = platform::SampleTime::make(0, 1);
    timing.decodeTimeStamp = platform::SampleTime::make(0, 1);
    return timing;
}

}  // namespace

void RVCameraSource::captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput&,
                                                        const platform::SampleBufferPtr& sampleBuffer,
                                                        platform::CaptureConnection&) {
    RVLogVerbose(kRVLogTagCapture, "capture output sample");
    onQueue([&] { processSampleBuffer(sampleBuffer); });
}

// Frame order on the capable path: origin hook, size check, beauty filter, watermarked preview,
// mirrored stream, overlay mix, format conversion, filter-time report, delegate, on-screen
// preview. Without capable_, only the conversion runs.
void RVCameraSource::processSampleBuffer(const platform::SampleBufferPtr& sampleBuffer) {
    // While a push image is set, camera frames are dropped; the push timer delivers that picture
    // instead.
    if (pushImagePixelBuffer_) {
        RVLogVerbose(kRVLogTagCapture, "pushImagePixelBuffer is not NULL, will use push image");
        return;
    }
    if (!sampleBuffer || !sampleBuffer->imageBuffer()) return;
    const platform::SampleTimingInfo timing = sampleBuffer->timingInfo();
    platform::PixelBufferPtr current = sampleBuffer->imageBuffer();
    auto delegate = this->delegate();

    if (!capable_) {
        platform::PixelBufferPtr result = convertForOutput(current);
        if (delegate && result) delegate->cameraSourceDidGetResultPixelBuffer(*this, result, timing);
        return;
    }

    if (delegate) {
        // An empty optional means the hook made no replacement and nothing is logged; a value that
        // is null or not BGRA logs and keeps the camera picture.
        if (auto replaced = delegate->cameraSourceDidGetOriginPixelBuffer(*this, current, timing)) {
            // The rest of the pipeline reads BGRA: anything else keeps the camera's picture.
            if (*replaced && (*replaced)->pixelFormatType() == platform::kPixelFormat32BGRA) {
                current = *replaced;
            } else {
                RVLogWarn(kRVLogTagCapture, "origin hook returned no BGRA picture, the camera picture is kept");
            }
        }
    }
    // Records whether this frame's size differs from the last one, which the overlay step below
    // reads.
    checkMixedViewSizeChanged(platform::Size{static_cast<double>(current->width()),
                                             static_cast<double>(current->height())});
    const bool beautify = beautifyModeOn_.load();
    // A scratch buffer of the frame's size is prepared only when beautify is on.
    if (beautify) checkLocalPixelBufferForPixelBuffer(current);
    const uint64_t startNs = platform::Clock::monotonicNs();

    if (beautify && resultBufferNormal_) {
        // The processor is created on the first beautified frame and reused for all later ones.
        if (!wispProcessor_) {
            wispProcessor_ = WispBaseProcessor::create();
            wispProcessor_->setupWithAPI(2);
        }
        RVLogVerbose(kRVLogTagCapture, "beautify filter:beautify(%lf), whitenf(%lf), redden(%lf)",
                     static_cast<double>(wispProcessor_->beautify()), static_cast<double>(wispProcessor_->whiten()),
                     static_cast<double>(wispProcessor_->redden()));
        // The drawn buffer is kept as it is, not copied: the pool hands out no buffer that
        // someone still holds, so nothing overwrites it.
        if (wispProcessor_->renderPixelBuffer(current, resultBufferNormal_, nullptr, false)) {
            lastBeautyPicture_ = resultBufferNormal_;
        }
    }
    // A filter that cannot draw (the application in the background, no scratch buffer)
    // leaves its output untouched: the last picture it drew goes out again, never the face
    // the user chose to smooth. Only a filter that has never drawn (its shader pieces missing,
    // which the store has reported) lets the camera's picture through.
    if (beautify && lastBeautyPicture_) current = lastBeautyPicture_;
    // The next frame takes another buffer of the pool; this one stays with its holders.
    resultBufferNormal_.reset();

    platform::PixelBufferPtr preview = current;
    // The preview is the watermark processor's unmirrored output, or the plain frame when the
    // watermark is off or processing fails.
    if (waterMarkOn_.load() && previewProcessor_) {
        previewProcessor_->setMirror(false);
        if (auto p = previewProcessor_->process(current)) preview = p;
    }
    platform::PixelBufferPtr stream = preview;
    // The mirrored stream is drawn from current, not from the watermarked preview; when mirroring
    // is off, the stream starts as the preview.
    if (isStreamMirror() && streamProcessor_) {
        streamProcessor_->setMirror(true);
        if (auto s = streamProcessor_->process(current)) stream = s;
    }
    if (mixedViewOn_.load()) {
        // A changed frame size asks for a new overlay snapshot sized to the new frame before
        // mixing.
        if (mixedViewSizeChanged_) refreshOverlayView(overlaySuperView_);
        mixedViewProcessor_->setMirror(false);
        if (auto m = mixedViewProcessor_->process(stream)) stream = m;
    }
    platform::PixelBufferPtr result = convertForOutput(stream);

    // The time covers everything from the beauty filter through conversion; for example, 4,500,000
    // ns is reported as 4.5 ms.
    const double elapsedMs = static_cast<double>(platform::Clock::monotonicNs() - startNs) / 1e6;
    platform::NotificationCenter::defaultCenter().post(RVQoSVideoFilterTimeNotification, nullptr,
                                                       platform::UserInfo{{kRVQoSVideoFilterTimeKey, elapsedMs}});

    if (delegate && result) delegate->cameraSourceDidGetResultPixelBuffer(*this, result, timing);

    // A preview nothing shows is not drawn, and its frame need not cross to the render queue.
    if (glPreview_ && glPreview_->isShownOnScreen()) {
        onRenderQueue([&] { glPreview_->displayPixelBuffer(preview); });
    }
}

// Format 0 gives NV12 and 1 gives I420, each after the 16-pixel alignment crop; any other value
// passes the BGRA picture through. A failed crop yields null, and the delegate is then skipped.
platform::PixelBufferPtr RVCameraSource::convertForOutput(const platform::PixelBufferPtr& picture) {
    switch (outputFormat_.load()) {
        case 0: {
            auto cropped = cropBGRA32toAlign16Bit(picture);
            return cropped ? rgbToNV12Processor_->process(cropped) : nullptr;
        }
        case 1: {
            auto cropped = cropBGRA32toAlign16Bit(picture);
            return cropped ? rgbToI420Processor_->process(cropped) : nullptr;
        }
        default: return picture;
    }
}

// The flag is true only for a frame whose size differs from the previous frame's; the next frame
// of the same size clears it.
void RVCameraSource::checkMixedViewSizeChanged(const platform::Size& size) {
    std::lock_guard lock(mutex_);
    mixedViewSizeChanged_ = size.width != mixedViewSize_.width || size.height != mixedViewSize_.height;
    mixedViewSize_ = size;
}

// The pool is rebuilt whenever the frame size changes, and each frame takes a fresh buffer. If the
// pool cannot be made, the buffer is cleared so the filter is skipped.
void RVCameraSource::checkLocalPixelBufferForPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    const int w = pixelBuffer->width();
    const int h = pixelBuffer->height();
    if (!resultPool_ || resultPool_->options().width != w || resultPool_->options().height != h) {
        platform::PixelBufferPool::Options options;
        options.format = platform::kPixelFormat32BGRA;
        options.width = w;
        options.height = h;
        int status = 0;
        resultPool_ = platform::PixelBufferPool::create(options, &status);
        if (!resultPool_) {
            RVLogError(kRVLogTagCapture, "error:Create local pixel buffer error:%d", status);
            resultBufferNormal_.reset();
            return;
        }
    }
    int status = 0;
    resultBufferNormal_ = resultPool_->createPixelBuffer(&status);
    if (!resultBufferNormal_) RVLogError(kRVLogTagCapture, "error:Create local pixel buffer error:%d", status);
}

// Rounds each side up to a multiple of 16 and fills that size keeping the aspect ratio by cropping
// the centre. For 1080×1920: the target is 1088×1920, sx ≈ 1.0074 and sy = 1, so the source height
// becomes 1920/1.0074 ≈ 1905.9, offset by about 7.06 at the top.
platform::PixelBufferPtr RVCameraSource::cropBGRA32toAlign16Bit(const platform::PixelBufferPtr& pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    const int32_t w = pixelBuffer->width();
    const int32_t h = pixelBuffer->height();
    const int32_t W = (w + 15) & ~15;
    const int32_t H = (h + 15) & ~15;
    if (W == w && H == h) return pixelBuffer;
    const float sx = static_cast<float>(static_cast<double>(W) / w);
    const float sy = static_cast<float>(static_cast<double>(H) / h);
    // When both sides grow by the same ratio, no crop would change the picture, so the buffer is
    // returned unaligned.
    if (sx == sy) return pixelBuffer;
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    platform::Rect source{0, 0, static_cast<double>(w), static_cast<double>(h)};
    if (sx < 1 || sy < 1) {
        // the whole buffer
    } else if (sy > sx) {
        const float width = fw / sy;
        source = {static_cast<double>((fw - width) * 0.5f), 0, static_cast<double>(width), static_cast<double>(h)};
    } else {
        const float height = fh / sx;
        source = {0, static_cast<double>((fh - height) * 0.5f), static_cast<double>(w), static_cast<double>(height)};
    }
    const platform::Size dest{static_cast<double>(W), static_cast<double>(H)};
    // The processor is rebuilt only when the target size or source rectangle changes, so a steady
    // frame size reuses one.
    if (!pixelBufferProcessor_ || cropSize_ != dest || cropSource_ != source) {
        auto description = RVVideoCompositionDescription::create(source, platform::Rect{0, 0, dest.width, dest.height},
                                                                 0, 1);
        pixelBufferProcessor_ = RVPixelBufferProcessor::create(dest, {description});
        cropSize_ = dest;
        cropSource_ = source;
    }
    return pixelBufferProcessor_->processSourceBuffers({RVPixelBuffer::create(pixelBuffer)});
}

// ---- push image ----

void RVCameraSource::setPushImage(const platform::gpu::ImagePtr& image) {
    // The timer is stopped and the old picture cleared first, so a null image brings back camera
    // frames. A new image is converted to the output format once here and then resent by the
    // timer.
    RVLogDebug(kRVLogTagCapture, "set push image: %s, applicationState: %ld", image ? "image" : "(null)",
               cameraApplicationStateNumber());
    onQueue([&] {
        stopPushImageTimer();
        pushImagePixelBuffer_.reset();
        if (!image) return;
        int status = 0;
        platform::PixelBufferPtr bgra = platform::gpu::pixelBufferFromImage(*image, &status);
        if (!bgra) {
            RVLogError(kRVLogTagCapture, "get pixelBuffer from image: %s error!", "image");
            return;
        }
        switch (outputFormat_.load()) {
            case 0: pushImagePixelBuffer_ = rgbToNV12Processor_->process(bgra); break;
            case 1: pushImagePixelBuffer_ = rgbToI420Processor_->process(bgra); break;
            default: pushImagePixelBuffer_ = bgra; break;
        }
        if (!pushImagePixelBuffer_) return;
        startPushImageTimer();
    });
    RVLogDebug(kRVLogTagCapture, "finish set push image: %s, applicationState: %ld", image ? "image" : "(null)",
               cameraApplicationStateNumber());
}

// The float 1/15 rounds to 66,666,670 ns per tick, on a repeating timer that runs on
// operationQueue_.
void RVCameraSource::startPushImageTimer() {
    // 1/15 s, as the single-precision value it has always been.
    const float interval = 1.0f / 15.0f;
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    auto timer = platform::Timer::create(operationQueue_,
                                         std::chrono::nanoseconds(static_cast<int64_t>(
                                             std::llround(static_cast<double>(interval) * 1e9))),
                                         true, [weak] {
                                             if (auto self = weak.lock()) self->pushImageTimerFired();
                                         });
    platform::TimerPtr old;
    {
        std::lock_guard lock(mutex_);
        // The new timer replaces the old one under the lock; the old one is cancelled outside the
        // lock before the new one starts.
        old = std::exchange(pushImageTimer_, timer);
    }
    if (old) old->cancel();
    timer->start();
}

void RVCameraSource::stopPushImageTimer() {
    platform::TimerPtr timer;
    {
        std::lock_guard lock(mutex_);
        // Moving the timer out under the lock means that of two concurrent stops, only one gets
        // the timer to cancel.
        timer = std::move(pushImageTimer_);
    }
    if (timer) timer->cancel();
}

// Each tick resends the same converted buffer with zero timing; once the picture is cleared, ticks
// do nothing.
void RVCameraSource::pushImageTimerFired() {
    RVLogVerbose(kRVLogTagCapture, "pushImageTimerFired, timer: %s, applicationState: %ld", "timer",
                 cameraApplicationStateNumber());
    onQueue([&] {
        if (!pushImagePixelBuffer_) return;
        if (auto delegate = this->delegate()) {
            delegate->cameraSourceDidGetResultPixelBuffer(*this, pushImagePixelBuffer_, cameraZeroTiming());
        }
    });
}

// ---- overlay views ----

void RVCameraSource::addOverlayView(const std::shared_ptr<platform::ui::View>& view) {
    // View changes happen on the main queue through a weak reference. Mixing is switched on only
    // after the snapshot was taken, so the pipeline starts with an image ready.
    if (!view) return;
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    onQueue([&] {
        RVDispatchMainAsync([weak, view] {
            auto self = weak.lock();
            if (!self) return;
            self->overlaySuperView_->addSubview(view);
            self->manualRefreshOverlayView();
            self->mixedViewOn_.store(true);
        });
    });
}

// Mixing is switched off and the image cleared only when the last overlay has gone; removing one
// of several just refreshes the snapshot.
void RVCameraSource::removeOverlayView(const std::shared_ptr<platform::ui::View>& view) {
    if (!view) return;
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    onQueue([&] {
        RVDispatchMainAsync([weak, view] {
            auto self = weak.lock();
            if (!self) return;
            view->removeFromSuperview();
            self->manualRefreshOverlayView();
            if (self->overlaySuperView_->subviews().empty()) {
                self->mixedViewOn_.store(false);
                self->mixedViewProcessor_->setWatermarkImage(nullptr);
            }
        });
    });
}

// The parameter is ignored: the snapshot is always taken of the source's own overlay super view.
void RVCameraSource::refreshOverlayView(const std::shared_ptr<platform::ui::View>&) {
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    onQueue([&] {
        RVDispatchMainAsync([weak] {
            if (auto self = weak.lock()) self->manualRefreshOverlayView();
        });
    });
}

void RVCameraSource::removeAllOverlayViews() {
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    onQueue([&] {
        RVDispatchMainAsync([weak] {
            auto self = weak.lock();
            if (!self) return;
            for (auto& v : self->overlaySuperView_->subviews()) v->removeFromSuperview();
            self->mixedViewOn_.store(false);
            self->mixedViewProcessor_->setWatermarkImage(nullptr);
        });
    });
}

// The old image is cleared first, so a failed snapshot leaves no overlay image even while
// mixedViewOn_ may stay true. A new image is placed at the origin at the last frame size.
void RVCameraSource::manualRefreshOverlayView() {
    mixedViewProcessor_->setWatermarkImage(nullptr);
    platform::gpu::ImagePtr image = overlaySuperView_->snapshot(mainScreenScale_);
    platform::Size size;
    {
        std::lock_guard lock(mutex_);
        size = mixedViewSize_;
    }
    if (!image) return;
    mixedViewProcessor_->setWatermarkImage(image);
    mixedViewProcessor_->setWatermarkDisplaySize(size, platform::Point{0, 0});
}
