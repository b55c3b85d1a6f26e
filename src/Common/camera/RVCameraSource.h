#pragma once
// The library's camera: a capture session with one camera input and one BGRA data output,
// the serial queues on which everything about the camera happens, the preview view, and
// the GPU pipeline every frame runs through before it reaches the delegate.
//
// Queues: "rova.queue.camera.operation" receives the frames and runs the pipeline and the
// controls that change state; "rova.queue.camera.render" draws the preview. Controls hop
// onto the operation queue with RVDispatchSync, so they wait for a frame in progress and
// run inline when called on that queue (from a delegate callback, for one).
//
// Frames (BGRA from the camera): push image (drop) -> origin hook -> beauty -> watermark
// (preview picture) -> stream mirror -> overlay views -> output format (0: crop to multiples
// of 16 and NV12, 1: crop and planar I420, 2: BGRA as it is) -> filter-time notification ->
// result hook -> preview (drawn only while it is shown on screen). Every buffer handed to the delegate comes from a pool of its
// producer: a buffer the delegate keeps is never rewritten by a later frame.
// A beauty filter that does not draw (the application in the background) streams the last
// picture it drew again; one that has never drawn (shader pieces missing) lets the camera's
// own picture through.
//
// On an older device (canSupportFaceBeauty() false) the preview is the capture-layer view,
// and frames are only cropped and converted.
//
// A runtime error of the capture session (a camera that stopped delivering) is logged at
// error level and told to the delegate (cameraSourceDidFailWithError).
//
// Which cameras exist, and the answer to an access request, come from the capture layer:
// platform::CaptureDeviceRegistry (synthetic or media-file cameras) and
// platform::CaptureAuthorization (RVCameraSource.h re-exports both).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/Common/RVCaptureSessionPreviewView.h>
#include "Common/RVGLKView.h"
#include "Common/RVMirrorWatermarkProcessor.h"
#include <tidecast/Common/RVPixelBufferProcessor.h>
#include "Common/RVRGBtoNV12Processor.h"
#include "Common/RVRGBtoYUV420PProcessor.h"
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>
#include <tidecast/filters/WispBaseProcessor.h>
#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/capture/CaptureSession.h>
#include "platform/gpu/Context.h"
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include <tidecast/platform/runtime/Observable.h>
#include "platform/runtime/Timer.h"
#include <tidecast/platform/ui/View.h>

class RVCameraSource;

struct RVCameraSourceDelegate {
    virtual ~RVCameraSourceDelegate() = default;
    // The raw BGRA frame, on the operation queue; the buffer to go on with (the same one to
    // leave the frame as it is; it must be BGRA). nullopt: the delegate does not take part.
    virtual std::optional<platform::PixelBufferPtr> cameraSourceDidGetOriginPixelBuffer(
        RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer, const platform::SampleTimingInfo& timing) {
        return std::nullopt;
    }
    // The processed frame in the output format, on the operation queue. Keep the pointer
    // to keep the buffer.
    virtual void cameraSourceDidGetResultPixelBuffer(RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer,
                                                     const platform::SampleTimingInfo& timing) {}
    // The camera has stopped delivering because of `error` (the capture session's runtime
    // error: a video file with no picture that can be decoded), on the operation queue.
    virtual void cameraSourceDidFailWithError(RVCameraSource& source, const platform::ErrorPtr& error) {}
};

// Whether this device runs the GPU pipeline: NO for the hardware models whose lower-cased
// identifier begins with "iphone1," .. "iphone4,", "ipad1,", "ipad2,", "ipod1," .. "ipod3,".
bool canSupportFaceBeauty();
bool canSupportFaceBeautyForModel(std::string_view modelName);

// Marks the render queue (a process-wide pointer holding its own address).
extern const void* const cameraSourceRenderQueueKey;

class RVCameraSource : public platform::CaptureVideoDataOutputSampleBufferDelegate,
                       public platform::Observable,
                       public std::enable_shared_from_this<RVCameraSource> {
public:
    // initWithVideoCaptureConfiguration: / ...:eaglContext: (the context is shared with the
    // GPU preview view when given).
    static std::shared_ptr<RVCameraSource> create(const RVVideoCaptureConfiguration& configuration,
                                                  platform::gpu::ContextPtr eaglContext = nullptr);
    ~RVCameraSource() override;

    // Authorization: 0 not determined, 1 restricted, 2 denied, 3 authorized. The handler,
    // when given, runs on the main thread with the answer. Tests set the answer with
    // platform::CaptureAuthorization::setRequestAnswer / setStatus.
    static uint64_t deviceAuthorizationStatus();
    static void requestDeviceAccessWithCompletionHandler(std::function<void(bool granted)> handler);
    static bool hasCameraForPosition(int64_t position);
    static platform::CaptureDevicePtr getCaptureDevice(int64_t position);
    static platform::CaptureDevicePtr cameraWithPosition(int64_t position);

    // Life.
    bool setupCaptureSession();
    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_.load(); }
    void reloadVideoCaptureConfiguration(const RVVideoCaptureConfiguration& configuration);

    // Frames.
    std::shared_ptr<RVCameraSourceDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<RVCameraSourceDelegate>& delegate);
    // 0 NV12 (full range), 1 planar I420 (full range), 2 BGRA.
    uint64_t outputFormat() const { return outputFormat_.load(); }
    void setOutputFormat(uint64_t format) { outputFormat_.store(format); }

    // Configuration (the getter returns a copy; the setter stores one, applying nothing).
    RVVideoCaptureConfiguration videoCaptureConfiguration() const;
    void setVideoCaptureConfiguration(const RVVideoCaptureConfiguration& configuration);

    // Preview.
    std::shared_ptr<platform::ui::View> previewView();
    int fillMode() const { return fillMode_.load(); }
    void setFillMode(int fillMode);

    // Beauty and watermark.
    bool isBeautifyModeOn() const { return beautifyModeOn_.load(); }
    void setBeautifyModeOn(bool on);
    void setBeautify(float value);
    void setWhiten(float value);
    void setRedden(float value);
    void setWaterMarkWithImage(const platform::gpu::ImagePtr& image, const platform::Point& position);
    void removeWaterMark();
    bool isWaterMarkOn() const { return waterMarkOn_.load(); }
    void setWaterMarkOn(bool on);

    // Push image and overlay views.
    void setPushImage(const platform::gpu::ImagePtr& image);
    void startPushImageTimer();
    void stopPushImageTimer();
    const std::shared_ptr<platform::ui::View>& overlaySuperView() const { return overlaySuperView_; }
    void addOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void removeOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void refreshOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void removeAllOverlayViews();
    bool isMixedViewOn() const { return mixedViewOn_.load(); }

    // Device controls.
    int64_t cameraPosition() const;
    void setCameraPosition(int64_t position);
    void toggleCamera();
    int64_t videoOrientation() const;
    void setVideoOrientation(int64_t orientation);
    platform::Point focusPointOfInterest() const;
    void setFocusPointOfInterest(const platform::Point& point);
    void setExposurePointOfInterest(const platform::Point& point);
    bool isContinuousAutofocusEnable() const { return continuousAutofocusEnable_.load(); }
    void setContinuousAutofocusEnable(bool enable);
    bool isSmoothAutoFocusEnabled() const { return smoothAutoFocusEnabled_.load(); }
    void setSmoothAutoFocusEnabled(bool enabled);
    bool isTorchOn() const { return torchOn_.load(); }
    void setTorchOn(bool on);
    double videoZoomFactor() const;
    void setVideoZoomFactor(double factor);
    std::vector<platform::CaptureDeviceFormatPtr> videoFormats() const;
    platform::CaptureDeviceFormatPtr videoActiveFormat() const;
    void setVideoActiveFormat(const platform::CaptureDeviceFormatPtr& format);
    std::optional<std::string> sessionPreset() const;
    void setSessionPreset(const std::string& preset);
    uint64_t videoFrameRate() const;
    void setVideoFrameRate(uint64_t rate);
    bool previewMirrorFrontFacing() const;
    void setPreviewMirrorFrontFacing(bool mirror);
    bool previewMirrorRearFacing() const;
    void setPreviewMirrorRearFacing(bool mirror);
    bool streamMirrorFrontFacing() const;
    void setStreamMirrorFrontFacing(bool mirror);
    bool streamMirrorRearFacing() const;
    void setStreamMirrorRearFacing(bool mirror);
    bool isTouchToFocusEnable() const { return touchToFocusEnable_.load(); }
    void setTouchToFocusEnable(bool enable);
    // A normalised point of the preview to the device's focus coordinates, by the data
    // output connection's orientation and mirroring.
    platform::Point covertPreviewPointToFocusPoint(const platform::Point& viewPoint) const;

    // Plain properties.
    const platform::DispatchQueuePtr& renderQueue() const { return renderQueue_; }
    const platform::DispatchQueuePtr& operationQueue() const { return operationQueue_; }
    platform::CaptureSessionPtr captureSession() const;
    platform::CaptureDeviceInputPtr captureDeviceInput() const;
    platform::CaptureConnectionPtr dataOutputConnection() const;
    platform::CaptureVideoDataOutputPtr captureVideoDataOutput() const;
    std::shared_ptr<RVPixelBufferProcessor> pixelBufferProcessor() const;
    std::shared_ptr<WispBaseProcessor> wispProcessor() const;
    bool isOlderDevice() const { return !capable_; }

    // Internal steps, public for the facades and the tests.
    void refreshCaptureDeviceConfig();
    void refreshMirrorState();
    bool isPreviewMirror() const;
    bool isStreamMirror() const;
    platform::PixelBufferPtr cropBGRA32toAlign16Bit(const platform::PixelBufferPtr& pixelBuffer);

    // CaptureVideoDataOutputSampleBufferDelegate
    void captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput& output,
                                            const platform::SampleBufferPtr& sampleBuffer,
                                            platform::CaptureConnection& connection) override;

private:
    RVCameraSource(const RVVideoCaptureConfiguration& configuration, bool capable);
    void initialise(platform::gpu::ContextPtr eaglContext);
    void onQueue(const std::function<void()>& task);
    void onRenderQueue(const std::function<void()>& task);
    platform::CaptureDevicePtr currentDevice() const;
    void processSampleBuffer(const platform::SampleBufferPtr& sampleBuffer);
    platform::PixelBufferPtr convertForOutput(const platform::PixelBufferPtr& picture);
    void checkMixedViewSizeChanged(const platform::Size& size);
    void checkLocalPixelBufferForPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);
    void pushImageTimerFired();
    void manualRefreshOverlayView();
    void previewViewTaped(platform::ui::TapGestureRecognizer& recognizer);
    void attachTapRecognizerIfNeeded();
    void applyFocusMode(const platform::CaptureDevicePtr& device, bool log);
    void setSmoothAutoFocusOnQueue(bool enabled);
    void captureSessionRuntimeError(const platform::ErrorPtr& error);

    const bool capable_;
    mutable std::mutex mutex_;  // configuration, session objects, views, processors
    RVVideoCaptureConfiguration configuration_;
    std::weak_ptr<RVCameraSourceDelegate> delegate_;

    std::atomic<bool> torchOn_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> continuousAutofocusEnable_{false};
    std::atomic<bool> smoothAutoFocusEnabled_{false};
    std::atomic<bool> beautifyModeOn_{false};
    std::atomic<bool> touchToFocusEnable_{false};
    std::atomic<bool> waterMarkOn_{false};
    std::atomic<bool> mixedViewOn_{false};
    bool mixedViewSizeChanged_ = false;  // operation queue
    std::atomic<int> fillMode_{2};
    std::atomic<uint64_t> outputFormat_{2};
    platform::CaptureDeviceFormatPtr videoActiveFormat_;
    platform::CaptureSessionPtr captureSession_;
    platform::CaptureDeviceInputPtr captureDeviceInput_;
    platform::CaptureConnectionPtr dataOutputConnection_;
    platform::CaptureVideoDataOutputPtr captureVideoDataOutput_;
    platform::Subscription runtimeErrorObserver_;  // the session's runtime errors

    std::shared_ptr<platform::ui::View> previewView_;
    std::shared_ptr<RVGLKView> glPreview_;
    std::shared_ptr<RVCaptureSessionPreviewView> layerPreview_;
    platform::DispatchQueuePtr renderQueue_;
    platform::DispatchQueuePtr operationQueue_;
    std::shared_ptr<platform::ui::View> overlaySuperView_;

    std::shared_ptr<RVPixelBufferProcessor> pixelBufferProcessor_;  // operation queue
    platform::Size cropSize_;
    platform::Rect cropSource_;
    std::shared_ptr<RVRGBtoYUV420PProcessor> rgbToI420Processor_;
    std::shared_ptr<RVRGBtoNV12Processor> rgbToNV12Processor_;
    std::shared_ptr<WispBaseProcessor> wispProcessor_;
    std::shared_ptr<RVMirrorWatermarkProcessor> previewProcessor_;
    std::shared_ptr<RVMirrorWatermarkProcessor> streamProcessor_;
    std::shared_ptr<RVMirrorWatermarkProcessor> mixedViewProcessor_;
    platform::PixelBufferPtr resultBufferNormal_;  // operation queue
    platform::PixelBufferPtr lastBeautyPicture_;   // operation queue: the filter's last drawn picture
    platform::PixelBufferPoolPtr resultPool_;
    platform::ui::TapGestureRecognizerPtr tapGestureRecognizer_;
    platform::PixelBufferPtr pushImagePixelBuffer_;  // operation queue
    platform::TimerPtr pushImageTimer_;
    double mainScreenScale_ = 1;
    platform::Point focusPointOfInterest_{0.5, 0.5};
    platform::Size mixedViewSize_;  // written on the operation queue, read on the main thread; mutex_
};
