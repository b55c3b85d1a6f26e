// The camera source's life: creation, capture-session set-up, start and stop, the device
// refresh, the mirroring rule, the beauty and watermark switches and camera authorization.
#include "Common/camera/RVCameraSource.h"

#include <algorithm>
#include <cctype>

#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "platform/ui/Screen.h"
#include "report/RVDeviceInfo.h"

namespace {
// The variable holds its own address, so the key is non-null and differs from the address of every
// other object in the process.
const void* cameraRenderQueueKeyStorage = &cameraRenderQueueKeyStorage;
// The non-null marker stored under the queue keys.
int cameraQueueMarker = 1;
}  // namespace

// A single render-queue key shared by every camera source, whereas each operation queue is tagged
// with its own instance's address.
const void* const cameraSourceRenderQueueKey = &cameraRenderQueueKeyStorage;

// Example: "iPhone4,1" lower-cases to "iphone4,1" and matches "iphone4,", so the result is false.
// "iPhone10,3" becomes "iphone10,3", where the eighth character is '0' rather than ',', so no
// prefix matches and the result is true.
bool canSupportFaceBeautyForModel(std::string_view modelName) {
    std::string lower(modelName);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kOlderPrefixes[] = {"iphone1,", "iphone2,", "iphone3,", "iphone4,", "ipad1,",
                                                     "ipad2,",   "ipod1,",   "ipod2,",   "ipod3,"};
    for (const char* prefix : kOlderPrefixes) {
        // rfind with start position 0 can only find the prefix at index 0, so this is a
        // starts-with test.
        if (lower.rfind(prefix, 0) == 0) return false;
    }
    return true;
}

bool canSupportFaceBeauty() { return canSupportFaceBeautyForModel(RVDeviceInfo::rv_modelName()); }

// ---- creation and destruction ----

RVCameraSource::RVCameraSource(const RVVideoCaptureConfiguration& configuration, bool capable)
    : capable_(capable), configuration_(configuration) {}

// The constructor is private, so the shared_ptr is built from new. Every source is owned by a
// shared_ptr, which weak_from_this in setupCaptureSession depends on. Whether the GPU pipeline is
// used is decided once here and never changes.
std::shared_ptr<RVCameraSource> RVCameraSource::create(const RVVideoCaptureConfiguration& configuration,
                                                       platform::gpu::ContextPtr eaglContext) {
    auto source = std::shared_ptr<RVCameraSource>(new RVCameraSource(configuration, canSupportFaceBeauty()));
    source->initialise(std::move(eaglContext));
    return source;
}

// The queues are created and tagged before anything else, so that onQueue and onRenderQueue can
// tell when they are already running on their own queue.
void RVCameraSource::initialise(platform::gpu::ContextPtr eaglContext) {
    RVLogDebug(kRVLogTagCapture, "init:%#x", reinterpret_cast<uintptr_t>(this));
    operationQueue_ = platform::DispatchQueue::create("rova.queue.camera.operation");
    renderQueue_ = platform::DispatchQueue::create("rova.queue.camera.render");
    // The key is this instance's address, so two camera sources never mistake each other's
    // operation queue for their own.
    operationQueue_->setSpecific(this, &cameraQueueMarker);
    renderQueue_->setSpecific(cameraSourceRenderQueueKey, &cameraQueueMarker);

    rgbToI420Processor_ = RVRGBtoYUV420PProcessor::create();
    rgbToNV12Processor_ = RVRGBtoNV12Processor::create();

    const platform::Rect screen = platform::ui::Screen::mainScreen().bounds();
    // A capable device gets the GPU view plus separate preview and stream mirror/watermark
    // processors. An older device gets the capture-layer view, and both of those processors stay
    // null, which the watermark methods check for.
    if (capable_) {
        glPreview_ = RVGLKView::create(screen, std::move(eaglContext));
        glPreview_->setFillMode(fillMode_.load());
        previewView_ = glPreview_;
        previewProcessor_ = RVMirrorWatermarkProcessor::create();
        streamProcessor_ = RVMirrorWatermarkProcessor::create();
    } else {
        layerPreview_ = RVCaptureSessionPreviewView::create(screen);
        layerPreview_->setFillMode(fillMode_.load());
        previewView_ = layerPreview_;
    }
    // The overlay container takes the preview's bounds and is fully transparent and non-opaque, so
    // only the views added to it show.
    overlaySuperView_ = platform::ui::View::create(previewView_->bounds());
    overlaySuperView_->setBackgroundColor(platform::gpu::Color{0, 0, 0, 0});
    overlaySuperView_->setOpaque(false);
    // The mixed-view processor is created on both capable and older devices.
    mixedViewProcessor_ = RVMirrorWatermarkProcessor::create();
    mainScreenScale_ = platform::ui::Screen::mainScreen().scale();
}

// The session and timer are taken out under the lock and acted on after it is released, so
// cancelling and stopping never happen while mutex_ is held. Moving the timer also leaves the
// field empty.
RVCameraSource::~RVCameraSource() {
    platform::CaptureSessionPtr session;
    platform::TimerPtr timer;
    {
        std::lock_guard lock(mutex_);
        session = captureSession_;
        timer = std::move(pushImageTimer_);
    }
    if (timer) timer->cancel();
    // The session is stopped only if startRunning was called without a later stopRunning.
    if (running_.load() && session) session->stopRunning();
    if (captureVideoDataOutput_ && session) session->removeOutput(captureVideoDataOutput_);
    RVLogDebug(kRVLogTagCapture, "dealloc:%#x", reinterpret_cast<uintptr_t>(this));
}

// The call is synchronous, so it blocks until the task finishes. That is why callers can pass
// lambdas that capture locals by reference.
void RVCameraSource::onQueue(const std::function<void()>& task) { RVDispatchSync(operationQueue_, this, task); }

void RVCameraSource::onRenderQueue(const std::function<void()>& task) {
    RVDispatchSync(renderQueue_, cameraSourceRenderQueueKey, task);
}

// ---- authorization and devices ----

uint64_t RVCameraSource::deviceAuthorizationStatus() {
    return platform::CaptureAuthorization::authorizationStatusForMediaType(platform::kMediaTypeVideo);
}

// The completion always logs the answer. A null handler is skipped. Off the main thread, the
// completion waits on a synchronous hop until the handler has returned on the main thread.
void RVCameraSource::requestDeviceAccessWithCompletionHandler(std::function<void(bool granted)> handler) {
    platform::CaptureAuthorization::requestAccessForMediaType(
        platform::kMediaTypeVideo, [handler = std::move(handler)](bool granted) {
            RVLogInfo(kRVLogTagCapture, "request camera access : %d", granted ? 1 : 0);
            if (!handler) return;
            if (platform::DispatchQueue::isMainThread()) {
                handler(granted);
            } else {
                platform::DispatchQueue::main()->sync([&] { handler(granted); });
            }
        });
}

// This scans every device and filters by media type; the first camera at the requested position
// wins.
bool RVCameraSource::hasCameraForPosition(int64_t position) {
    for (const auto& d : platform::CaptureDevice::devices()) {
        if (d->hasMediaType(platform::kMediaTypeVideo) && d->position() == position) return true;
    }
    return false;
}

// This is the same lookup as cameraWithPosition, but it logs a warning when nothing matches.
platform::CaptureDevicePtr RVCameraSource::getCaptureDevice(int64_t position) {
    for (const auto& d : platform::CaptureDevice::devicesWithMediaType(platform::kMediaTypeVideo)) {
        if (d->position() == position) return d;
    }
    RVLogWarn(kRVLogTagCapture, "no capture device found");
    return nullptr;
}

platform::CaptureDevicePtr RVCameraSource::cameraWithPosition(int64_t position) {
    for (const auto& d : platform::CaptureDevice::devicesWithMediaType(platform::kMediaTypeVideo)) {
        if (d->position() == position) return d;
    }
    return nullptr;
}

// ---- set-up and running ----

bool RVCameraSource::setupCaptureSession() {
    RVLogDebug(kRVLogTagCapture, "setup capture session");
    const int64_t wanted = cameraPosition();
    platform::CaptureDevicePtr device = getCaptureDevice(wanted);
    // Fallback example: back is wanted but there is no back camera, so the stored configuration
    // switches to front and front is tried. If neither exists, the method returns false with the
    // configuration already switched to the other side.
    if (!device) {
        int64_t other;
        if (wanted == platform::kCaptureDevicePositionBack) {
            RVLogWarn(kRVLogTagCapture, "back capture device not found, will find front capture device");
            other = platform::kCaptureDevicePositionFront;
        } else {
            RVLogWarn(kRVLogTagCapture, "front capture device not found, will find back capture device");
            other = platform::kCaptureDevicePositionBack;
        }
        {
            std::lock_guard lock(mutex_);
            configuration_.setPosition(other);
        }
        device = getCaptureDevice(other);
        if (!device) {
            RVLogWarn(kRVLogTagCapture, "capture device not found");
            return false;
        }
    }

    // Each call builds a new session. The preset is applied only when the configuration has one
    // and the session accepts it; otherwise the session keeps its default.
    auto session = platform::CaptureSession::create();
    const RVVideoCaptureConfiguration config = videoCaptureConfiguration();
    if (config.sessionPreset() && session->canSetSessionPreset(*config.sessionPreset())) {
        session->setSessionPreset(*config.sessionPreset());
    }
    auto input = platform::CaptureDeviceInput::create(device);
    if (session->canAddInput(input)) session->addInput(input);

    auto output = platform::CaptureVideoDataOutput::create();
    // Late frames are dropped instead of queued, and frames arrive as BGRA. They are delivered to
    // a weak reference to this source on the operation queue, so the pipeline runs there.
    output->setAlwaysDiscardsLateVideoFrames(true);
    output->setVideoSettingsPixelFormat(platform::kPixelFormat32BGRA);
    output->setSampleBufferDelegate(weak_from_this(), operationQueue_);
    if (session->canAddOutput(output)) session->addOutput(output);

    auto connection = output->connectionWithMediaType(platform::kMediaTypeVideo);
    if (connection) {
        if (connection->isVideoOrientationSupported()) connection->setVideoOrientation(config.videoOrientation());
        // Automatic mirroring is turned off so that refreshMirrorState alone decides whether
        // frames are mirrored.
        connection->setAutomaticallyAdjustsVideoMirroring(false);
    }
    // The observer holds only a weak reference, so a registered observer does not keep the source
    // alive. It listens only to this session's errors and runs on the operation queue.
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    auto runtimeErrors = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kCaptureSessionRuntimeErrorNotification, session.get(), operationQueue_,
        [weak](const platform::Notification& note) {
            const auto* error = note.info<platform::ErrorPtr>(platform::kCaptureSessionErrorKey);
            if (auto self = weak.lock()) self->captureSessionRuntimeError(error ? *error : nullptr);
        });
    {
        // All session objects are published together under one lock, so readers never see a new
        // session paired with an old output or connection.
        std::lock_guard lock(mutex_);
        captureSession_ = session;
        runtimeErrorObserver_ = std::move(runtimeErrors);
        // If the input was rejected the session has no inputs, so the stored input is null and
        // currentDevice() returns null.
        captureDeviceInput_ = session->inputs().empty() ? nullptr : input;
        captureVideoDataOutput_ = output;
        dataOutputConnection_ = connection;
    }
    // On an older device the layer preview draws directly from the session, without mirroring.
    if (!capable_) {
        layerPreview_->setupCaptureSession(session);
        layerPreview_->setVideoMirrored(false);
    }
    // These run after the fields above are stored, because they find the device and connection
    // through captureDeviceInput() and dataOutputConnection().
    refreshMirrorState();
    setContinuousAutofocusEnable(true);
    setTouchToFocusEnable(true);
    refreshCaptureDeviceConfig();
    return true;
}

void RVCameraSource::startRunning() {
    RVLogDebug(kRVLogTagCapture, "CameraSource: startRunning");
    if (auto session = captureSession()) session->startRunning();
    // The flag is set even when no session exists; the destructor reads it to decide whether to
    // stop the session.
    running_.store(true);
}

void RVCameraSource::stopRunning() {
    RVLogDebug(kRVLogTagCapture, "CameraSource: stopRunning");
    if (auto session = captureSession()) session->stopRunning();
    // Stopping also stops the push-image timer.
    stopPushImageTimer();
    running_.store(false);
}

void RVCameraSource::captureSessionRuntimeError(const platform::ErrorPtr& error) {
    // A null error is logged as "(null)" and is still passed on to the delegate.
    RVLogError(kRVLogTagCapture, "capture session runtime error: %s",
               error ? error->toString() : std::string("(null)"));
    if (auto d = delegate()) d->cameraSourceDidFailWithError(*this, error);
}

// ---- configuration and plain properties ----

std::shared_ptr<RVCameraSourceDelegate> RVCameraSource::delegate() const {
    std::lock_guard lock(mutex_);
    // The delegate is held weakly, so this returns null once the delegate has been destroyed.
    return delegate_.lock();
}

void RVCameraSource::setDelegate(const std::weak_ptr<RVCameraSourceDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

RVVideoCaptureConfiguration RVCameraSource::videoCaptureConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void RVCameraSource::setVideoCaptureConfiguration(const RVVideoCaptureConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
}

platform::CaptureSessionPtr RVCameraSource::captureSession() const {
    std::lock_guard lock(mutex_);
    return captureSession_;
}

platform::CaptureDeviceInputPtr RVCameraSource::captureDeviceInput() const {
    std::lock_guard lock(mutex_);
    return captureDeviceInput_;
}

platform::CaptureConnectionPtr RVCameraSource::dataOutputConnection() const {
    std::lock_guard lock(mutex_);
    return dataOutputConnection_;
}

platform::CaptureVideoDataOutputPtr RVCameraSource::captureVideoDataOutput() const {
    std::lock_guard lock(mutex_);
    return captureVideoDataOutput_;
}

std::shared_ptr<RVPixelBufferProcessor> RVCameraSource::pixelBufferProcessor() const {
    std::shared_ptr<RVPixelBufferProcessor> out;
    // pixelBufferProcessor_ is touched only on the operation queue, so the read is made there; it
    // waits for any frame in progress.
    RVDispatchSync(operationQueue_, this, [&] { out = pixelBufferProcessor_; });
    return out;
}

std::shared_ptr<WispBaseProcessor> RVCameraSource::wispProcessor() const {
    std::shared_ptr<WispBaseProcessor> out;
    RVDispatchSync(operationQueue_, this, [&] { out = wispProcessor_; });
    return out;
}

platform::CaptureDevicePtr RVCameraSource::currentDevice() const {
    auto input = captureDeviceInput();
    return input ? input->device() : nullptr;
}

// The tap recognizer is attached when the view is requested, not when the source is created.
std::shared_ptr<platform::ui::View> RVCameraSource::previewView() {
    attachTapRecognizerIfNeeded();
    return previewView_;
}

void RVCameraSource::setFillMode(int fillMode) {
    // Only one of the two preview views exists, so exactly one of them receives the mode.
    onQueue([&] {
        fillMode_.store(fillMode);
        if (glPreview_) glPreview_->setFillMode(fillMode);
        if (layerPreview_) layerPreview_->setFillMode(fillMode);
    });
}

// ---- device refresh and mirroring ----

void RVCameraSource::refreshCaptureDeviceConfig() {
    RVLogDebug(kRVLogTagCapture, "refresh capture device config:%s", videoCaptureConfiguration().description());
    // Nothing is changed if there is no device or it cannot be locked. Once the lock succeeds,
    // every path reaches unlockForConfiguration at the end.
    onQueue([&] {
        auto device = currentDevice();
        if (!device) return;
        platform::ErrorPtr error;
        if (!device->lockForConfiguration(&error)) {
            RVLogError(kRVLogTagCapture, "error:fail to lockForConfiguration: %s",
                       error ? error->description : std::string());
            return;
        }
        const RVVideoCaptureConfiguration config = videoCaptureConfiguration();
        const double rate = static_cast<double>(config.videoFrameRate());
        auto format = device->activeFormat();
        // Only the first supported range is checked. Example: a configured rate of 30 with a range
        // of 1 to 60 sets both the minimum and maximum frame durations to 1/30 s, pinning the
        // camera at 30 fps. A rate of 120 is outside the range and leaves the durations untouched.
        if (format && !format->videoSupportedFrameRateRanges().empty()) {
            const auto& range = format->videoSupportedFrameRateRanges().front();
            if (range.minFrameRate <= rate && rate <= range.maxFrameRate && device->isFrameDurationSupported()) {
                auto duration = platform::SampleTime::make(1, static_cast<int32_t>(config.videoFrameRate()));
                device->setActiveMaxFrameDuration(duration);
                device->setActiveMinFrameDuration(duration);
            }
        }
        if (device->isSmoothAutoFocusSupported()) device->setSmoothAutoFocusEnabled(smoothAutoFocusEnabled_.load());
        applyFocusMode(device, true);
        if (device->isFocusPointOfInterestSupported()) {
            device->setFocusPointOfInterest(focusPointOfInterest());
        } else {
            RVLogWarn(kRVLogTagCapture, "Focus POI not supported");
        }
        // The focus mode is set again after the point of interest. This second call passes false
        // so that an unsupported mode is warned about only once per refresh.
        applyFocusMode(device, false);
        platform::CaptureDeviceFormatPtr wantedFormat;
        {
            std::lock_guard lock(mutex_);
            wantedFormat = videoActiveFormat_;
        }
        if (wantedFormat) {
            const auto& formats = device->formats();
            // A stored format is applied only if this device lists it; a format belonging to the
            // other camera is ignored.
            if (std::find(formats.begin(), formats.end(), wantedFormat) != formats.end()) {
                device->setActiveFormat(wantedFormat);
            }
        }
        auto session = captureSession();
        if (session && config.sessionPreset() && session->canSetSessionPreset(*config.sessionPreset())) {
            session->setSessionPreset(*config.sessionPreset());
        }
        device->unlockForConfiguration();
    });
}

// Continuous autofocus is used when it is enabled, otherwise single-shot autofocus; an unsupported
// mode leaves the device's mode unchanged.
void RVCameraSource::applyFocusMode(const platform::CaptureDevicePtr& device, bool log) {
    const bool continuous = continuousAutofocusEnable_.load();
    const int64_t mode =
        continuous ? platform::kCaptureFocusModeContinuousAutoFocus : platform::kCaptureFocusModeAutoFocus;
    if (device->isFocusModeSupported(mode)) {
        device->setFocusMode(mode);
    } else if (log) {
        RVLogWarn(kRVLogTagCapture, "Focus mode not supported: %s",
                  continuous ? "AVCaptureFocusModeContinuousAutoFocus" : "AVCaptureFocusModeAutoFocus");
    }
}

// The choice depends on the camera actually in use, not on the configured position; a device with
// any other position is never mirrored.
bool RVCameraSource::isPreviewMirror() const {
    auto device = currentDevice();
    if (!device) return false;
    const RVVideoCaptureConfiguration config = videoCaptureConfiguration();
    switch (device->position()) {
        case platform::kCaptureDevicePositionBack: return config.previewMirrorRearFacing();
        case platform::kCaptureDevicePositionFront: return config.previewMirrorFrontFacing();
        default: return false;
    }
}

// The stream only needs flipping when it must differ from the preview, since the connection
// already mirrors frames the way the preview wants. Example: front preview mirrored, front stream
// not mirrored, so the result is true and the stream is flipped back. Both mirrored gives false.
bool RVCameraSource::isStreamMirror() const {
    auto device = currentDevice();
    if (!device) return false;
    const RVVideoCaptureConfiguration config = videoCaptureConfiguration();
    switch (device->position()) {
        case platform::kCaptureDevicePositionBack:
            return config.previewMirrorRearFacing() != config.streamMirrorRearFacing();
        case platform::kCaptureDevicePositionFront:
            return config.previewMirrorFrontFacing() != config.streamMirrorFrontFacing();
        default: return false;
    }
}

void RVCameraSource::refreshMirrorState() {
    onQueue([&] {
        auto connection = dataOutputConnection();
        // This sets connection mirroring from the preview rule; stream mirroring is applied later,
        // as a separate step.
        if (connection && connection->isVideoMirroringSupported()) connection->setVideoMirrored(isPreviewMirror());
    });
}

// ---- beauty and watermark ----

void RVCameraSource::setBeautifyModeOn(bool on) {
    // This does nothing on an older device or when the state would not change.
    if (!capable_ || beautifyModeOn_.load() == on) return;
    onQueue([&] {
        beautifyModeOn_.store(on);
        if (!on) lastBeautyPicture_.reset();
        // The filter is created the first time the mode is switched and is kept after it is turned
        // off; turning it off only sets the strengths to zero.
        if (!wispProcessor_) {
            wispProcessor_ = WispBaseProcessor::create();
            wispProcessor_->setupWithAPI(2);
        }
        // Beautify, whiten and redden share one strength: 0.5 when on, 0 when off. Switching the
        // mode off and on again resets all three to 0.5.
        const float strength = on ? 0.5f : 0.0f;
        wispProcessor_->setBeautify(strength);
        wispProcessor_->setWhiten(strength);
        wispProcessor_->setRedden(strength);
        // This is a nested onQueue call on the operation queue, so it runs inline.
        refreshMirrorState();
    });
}

void RVCameraSource::setBeautify(float value) {
    // The values are forwarded only while the mode is on; they are not stored, so a value sent
    // while the mode is off is lost.
    if (!capable_ || !beautifyModeOn_.load()) return;
    onQueue([&] {
        if (wispProcessor_) wispProcessor_->setBeautify(value);
    });
}

void RVCameraSource::setWhiten(float value) {
    if (!capable_ || !beautifyModeOn_.load()) return;
    onQueue([&] {
        if (wispProcessor_) wispProcessor_->setWhiten(value);
    });
}

void RVCameraSource::setRedden(float value) {
    if (!capable_ || !beautifyModeOn_.load()) return;
    onQueue([&] {
        if (wispProcessor_) wispProcessor_->setRedden(value);
    });
}

void RVCameraSource::setWaterMarkOn(bool on) {
    onQueue([&] { waterMarkOn_.store(on); });
}

void RVCameraSource::setWaterMarkWithImage(const platform::gpu::ImagePtr& image, const platform::Point& position) {
    // A null image is ignored and leaves the current watermark unchanged. Otherwise watermarking
    // is switched on and the image is shown at its own size at `position`.
    if (!image) return;
    onQueue([&] {
        setWaterMarkOn(true);
        // The processors are null on older devices, which are skipped, so there only the flag
        // changes.
        for (const auto& processor : {previewProcessor_, streamProcessor_}) {
            if (!processor) continue;
            processor->setWatermarkImage(image);
            processor->setWatermarkDisplaySize(image->size(), position);
        }
    });
}

void RVCameraSource::removeWaterMark() {
    onQueue([&] {
        setWaterMarkOn(false);
        for (const auto& processor : {previewProcessor_, streamProcessor_}) {
            // The image is cleared from both processors as well as the flag being turned off.
            if (processor) processor->setWatermarkImage(nullptr);
        }
    });
}
