// The camera source's device controls: position and switching, orientation, focus and
// exposure points, tap to focus, auto-focus, torch, zoom, formats, preset, frame rate, the
// mirror flags and reloading the configuration.
#include <algorithm>

#include "Common/camera/RVCameraSource.h"
#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace {

std::string cameraPointText(const platform::Point& p) {
    return fmt::format("{{{:g}, {:g}}}", p.x, p.y);
}

const char* cameraPositionWord(int64_t position) { return position == 2 ? "front" : "back"; }

}  // namespace

// ---- position and switching ----

int64_t RVCameraSource::cameraPosition() const { return videoCaptureConfiguration().position(); }

void RVCameraSource::setCameraPosition(int64_t position) {
    if (position == cameraPosition() || !hasCameraForPosition(position)) return;
    if (!captureSession()) {
        // Nothing to switch yet: the set-up will open this camera.
        std::lock_guard lock(mutex_);
        configuration_.setPosition(position);
        return;
    }
    // The switch stores the position itself, and only when the new camera was taken.
    toggleCamera();
}

void RVCameraSource::toggleCamera() {
    RVLogDebug(kRVLogTagCapture, "toggle camera");
    auto session = captureSession();
    if (!session) return;
    onQueue([&] {
        auto oldInput = captureDeviceInput();
        const int64_t current = oldInput ? oldInput->device()->position() : platform::kCaptureDevicePositionUnspecified;
        int64_t target = 0;
        switch (current) {
            // Without an input the current side counts as unspecified, and the switch then moves
            // to the back camera.
            case platform::kCaptureDevicePositionUnspecified: target = platform::kCaptureDevicePositionBack; break;
            case platform::kCaptureDevicePositionBack: target = platform::kCaptureDevicePositionFront; break;
            case platform::kCaptureDevicePositionFront: target = platform::kCaptureDevicePositionBack; break;
            // Any other reported position gives target 0, which cameraWithPosition is asked about
            // like any other value.
            default: target = 0; break;
        }
        auto device = cameraWithPosition(target);
        if (!device) {
            RVLogWarn(kRVLogTagCapture, "CameraSource: There is no videoDevice found in position: %s",
                      cameraPositionWord(target));
            return;
        }
        platform::ErrorPtr error;
        auto input = platform::CaptureDeviceInput::create(device, &error);
        // Both a null input and a set error end the switch before the session is touched, so the
        // old camera keeps running untouched.
        if (!input || error) {
            RVLogWarn(kRVLogTagCapture, "CameraSource: There is no videoDeviceInput found in position: %s",
                      cameraPositionWord(target));
            return;
        }
        // The removal, the test with canAddInput and the add all sit inside one configuration
        // block and are committed together at the end.
        session->beginConfiguration();
        if (oldInput) session->removeInput(oldInput);
        bool switched = false;
        if (session->canAddInput(input)) {
            session->addInput(input);
            std::lock_guard lock(mutex_);
            captureDeviceInput_ = input;
            switched = true;
        } else if (oldInput) {
            session->addInput(oldInput);
        }
        session->commitConfiguration();
        if (switched) {
            // A refused camera leaves the position naming the camera still in use.
            std::lock_guard lock(mutex_);
            configuration_.setPosition(target);
        } else {
            RVLogWarn(kRVLogTagCapture, "CameraSource: the session refused the camera in position: %s",
                      cameraPositionWord(target));
        }
        // The connection is read from the data output after the commit and cached under the mutex,
        // because orientation and mirroring below are set on it.
        auto output = captureVideoDataOutput();
        auto connection = output ? output->connectionWithMediaType(platform::kMediaTypeVideo) : nullptr;
        {
            std::lock_guard lock(mutex_);
            dataOutputConnection_ = connection;
        }
        const int64_t orientation = videoCaptureConfiguration().videoOrientation();
        // Automatic mirroring is turned off so that refreshMirrorState alone decides whether the
        // picture is mirrored.
        if (connection) connection->setAutomaticallyAdjustsVideoMirroring(false);
        if (!capable_) layerPreview_->setVideoOrientation(orientation);
        if (connection && connection->isVideoOrientationSupported()) connection->setVideoOrientation(orientation);
        // These refreshes run on every pass that reaches here, whether the switch succeeded or was
        // refused.
        refreshCaptureDeviceConfig();
        refreshMirrorState();
    });
}

// ---- orientation ----

int64_t RVCameraSource::videoOrientation() const {
    // Prefers the live connection's orientation; before a connection exists, the configured value
    // is returned instead.
    auto connection = dataOutputConnection();
    return connection ? connection->videoOrientation() : videoCaptureConfiguration().videoOrientation();
}

// An unchanged value returns early; otherwise the configuration is updated first, then the layer
// preview (only without capable_) and the connection (only if it supports orientation).
void RVCameraSource::setVideoOrientation(int64_t orientation) {
    if (orientation == videoCaptureConfiguration().videoOrientation()) return;
    onQueue([&] {
        {
            std::lock_guard lock(mutex_);
            configuration_.setVideoOrientation(orientation);
        }
        if (!capable_) layerPreview_->setVideoOrientation(orientation);
        auto connection = dataOutputConnection();
        if (connection && connection->isVideoOrientationSupported()) connection->setVideoOrientation(orientation);
    });
}

// ---- focus and exposure ----

platform::Point RVCameraSource::focusPointOfInterest() const {
    std::lock_guard lock(mutex_);
    return focusPointOfInterest_;
}

// Requests for the current point are dropped. Smooth auto-focus, if supported and on, is switched
// off for the move and switched back on 300 ms later on the main queue through a weak reference,
// so a destroyed source is never touched.
void RVCameraSource::setFocusPointOfInterest(const platform::Point& point) {
    RVLogDebug(kRVLogTagCapture, "set focus point : %s", cameraPointText(point));
    if (point == focusPointOfInterest()) return;
    onQueue([&] {
        auto device = currentDevice();
        bool smoothWasOn = false;
        if (device && device->isSmoothAutoFocusSupported() && smoothAutoFocusEnabled_.load()) {
            setSmoothAutoFocusEnabled(false);
            smoothWasOn = true;
        }
        {
            // The point is stored even when the device is missing or cannot take it, so
            // focusPointOfInterest reports the request rather than the device's state.
            std::lock_guard lock(mutex_);
            focusPointOfInterest_ = point;
        }
        if (device && device->isFocusPointOfInterestSupported()) {
            platform::ErrorPtr error;
            if (device->lockForConfiguration(&error)) {
                device->setFocusPointOfInterest(point);
                // The mode follows the flag set by setContinuousAutofocusEnable: continuous when
                // it is set, single auto-focus otherwise.
                const int64_t mode = continuousAutofocusEnable_.load() ? platform::kCaptureFocusModeContinuousAutoFocus
                                                                       : platform::kCaptureFocusModeAutoFocus;
                if (device->isFocusModeSupported(mode)) device->setFocusMode(mode);
                device->unlockForConfiguration();
            } else {
                // A failed lock leaves the device unchanged and logs the error's description, or
                // an empty string when no error object came back.
                RVLogError(kRVLogTagCapture, "error:Error while locking device for focus POI: %s",
                           error ? error->description : std::string());
            }
        } else {
            RVLogWarn(kRVLogTagCapture, "Focus POI not supported");
        }
        if (smoothWasOn) {
            // Smooth focusing comes back once the jump to the new point is under way.
            std::weak_ptr<RVCameraSource> weak = weak_from_this();
            platform::DispatchQueue::main()->asyncAfterMs(300, [weak] {
                if (auto self = weak.lock()) self->setSmoothAutoFocusEnabled(true);
            });
        }
    });
}

// Unlike focus, requests are not compared with the last one, so every call reconfigures the
// device. The point is applied only when both the point and continuous auto exposure are
// supported, and the mode is set to continuous each time.
void RVCameraSource::setExposurePointOfInterest(const platform::Point& point) {
    onQueue([&] {
        auto device = currentDevice();
        if (device && device->isExposurePointOfInterestSupported() &&
            device->isExposureModeSupported(platform::kCaptureExposureModeContinuousAutoExposure)) {
            platform::ErrorPtr error;
            if (device->lockForConfiguration(&error)) {
                device->setExposurePointOfInterest(point);
                device->setExposureMode(platform::kCaptureExposureModeContinuousAutoExposure);
                device->unlockForConfiguration();
            } else {
                RVLogError(kRVLogTagCapture, "Error while locking device for exposure POI: %s",
                           error ? error->description : std::string());
            }
        } else {
            RVLogWarn(kRVLogTagCapture, "exposure POI not supported");
        }
    });
}

// The flag is stored before the device is checked, so it sticks even when the current device lacks
// the mode; setFocusPointOfInterest reads it later.
void RVCameraSource::setContinuousAutofocusEnable(bool enable) {
    if (continuousAutofocusEnable_.load() == enable) return;
    onQueue([&] {
        continuousAutofocusEnable_.store(enable);
        auto device = currentDevice();
        const int64_t mode =
            enable ? platform::kCaptureFocusModeContinuousAutoFocus : platform::kCaptureFocusModeAutoFocus;
        if (!device || !device->isFocusModeSupported(mode)) {
            RVLogWarn(kRVLogTagCapture, "Focus mode not supported: %s",
                      enable ? "AVCaptureFocusModeContinuousAutoFocus" : "AVCaptureFocusModeAutoFocus");
            return;
        }
        platform::ErrorPtr error;
        if (device->lockForConfiguration(&error)) {
            device->setFocusMode(mode);
            device->unlockForConfiguration();
        } else {
            RVLogError(kRVLogTagCapture, "error:Error while locking device for autofocus: %s",
                       error ? error->description : std::string());
        }
    });
}

// As with autofocus, the flag is stored even when the device is missing or unsupported. The lock
// is taken without an error out-parameter, so a failed lock is silent.
void RVCameraSource::setSmoothAutoFocusEnabled(bool enabled) {
    if (smoothAutoFocusEnabled_.load() == enabled) return;
    onQueue([&] {
        smoothAutoFocusEnabled_.store(enabled);
        auto device = currentDevice();
        if (device && device->isSmoothAutoFocusSupported() && device->lockForConfiguration()) {
            device->setSmoothAutoFocusEnabled(enabled);
            device->unlockForConfiguration();
        }
    });
}

// ---- tap to focus ----

void RVCameraSource::setTouchToFocusEnable(bool enable) {
    // Stores the flag, creates the recognizer if a preview view exists, and then enables or
    // disables it; disabling keeps the recognizer attached to the view.
    platform::Observable::ChangeScope change(*this, "touchToFocusEnable");
    touchToFocusEnable_.store(enable);
    // This call takes mutex_ itself, so it comes before the lock_guard below is taken.
    attachTapRecognizerIfNeeded();
    std::lock_guard lock(mutex_);
    if (tapGestureRecognizer_) tapGestureRecognizer_->setEnabled(enable);
}

void RVCameraSource::attachTapRecognizerIfNeeded() {
    std::lock_guard lock(mutex_);
    // At most one recognizer is made: nothing happens without a preview view, with the feature
    // off, or when one already exists.
    if (!previewView_ || !touchToFocusEnable_.load() || tapGestureRecognizer_) return;
    previewView_->setUserInteractionEnabled(true);
    std::weak_ptr<RVCameraSource> weak = weak_from_this();
    // The handler holds the source weakly, so a recognizer kept by the view does not keep the
    // source alive.
    tapGestureRecognizer_ = platform::ui::TapGestureRecognizer::create([weak](platform::ui::TapGestureRecognizer& r) {
        if (auto self = weak.lock()) self->previewViewTaped(r);
    });
    previewView_->addGestureRecognizer(tapGestureRecognizer_);
}

// The tap location is divided by the view size to give 0..1 coordinates. For example, a tap at
// (90, 160) in a 360×640 view becomes (0.25, 0.25). Views with zero width or height are ignored,
// which avoids dividing by zero.
void RVCameraSource::previewViewTaped(platform::ui::TapGestureRecognizer& recognizer) {
    auto view = recognizer.view();
    if (!view) return;
    const platform::Point location = recognizer.locationInView(view.get());
    const platform::Rect frame = view->frame();
    if (frame.width <= 0 || frame.height <= 0) return;
    const platform::Point normalised{location.x / frame.width, location.y / frame.height};
    setFocusPointOfInterest(covertPreviewPointToFocusPoint(normalised));
    RVLogDebug(kRVLogTagCapture, "view taped : %s, focus point: %s", cameraPointText(normalised),
               cameraPointText(focusPointOfInterest()));
    // Exposure is set to focusPointOfInterest() as read after the focus call, not to the converted
    // point directly.
    setExposurePointOfInterest(focusPointOfInterest());
}

// Maps a normalised view point into the device's focus space according to the connection's
// orientation. For example, orientation 1 turns (0.25, 0.75) into (y, 1−x) = (0.75, 0.75); with
// mirroring on, y flips, giving (0.75, 0.25).
platform::Point RVCameraSource::covertPreviewPointToFocusPoint(const platform::Point& viewPoint) const {
    auto connection = dataOutputConnection();
    // With no connection the orientation is 0, which falls to the default case, so the centre
    // (0.5, 0.5) is returned.
    const int64_t orientation = connection ? connection->videoOrientation() : 0;
    const double x = viewPoint.x;
    const double y = viewPoint.y;
    platform::Point p{0.5, 0.5};
    switch (orientation) {
        case 1: p = {y, 1 - x}; break;
        case 2: p = {1 - y, x}; break;
        case 3: p = {x, y}; break;
        case 4: p = {1 - x, 1 - y}; break;
        default: break;
    }
    if (connection && connection->isVideoMirrored()) {
        // Under orientations 1 and 2 the axes are swapped, so mirroring flips y; for the others it
        // flips x.
        if (orientation == 1 || orientation == 2) {
            p.y = 1 - p.y;
        } else {
            p.x = 1 - p.x;
        }
    }
    return p;
}

// ---- torch and zoom ----

void RVCameraSource::setTorchOn(bool on) {
    // Nothing happens without a session or when torchOn_ already matches the request. The device
    // comes from the session's first input, and torchOn_ takes the mode the device reports
    // afterwards, so any failure leaves it false even after an "on" request.
    onQueue([&] {
        auto session = captureSession();
        if (!session || on == torchOn_.load()) return;
        session->beginConfiguration();
        auto inputs = session->inputs();
        auto device = inputs.empty() ? nullptr : inputs.front()->device();
        bool state = false;
        if (device && device->isTorchAvailable()) {
            platform::ErrorPtr error;
            if (device->lockForConfiguration(&error)) {
                device->setTorchMode(on ? platform::kCaptureTorchModeOn : platform::kCaptureTorchModeOff);
                device->unlockForConfiguration();
                state = device->torchMode() == platform::kCaptureTorchModeOn;
            } else {
                RVLogError(kRVLogTagCapture, "error:Error while locking device for torch: %s",
                           error ? error->description : std::string());
            }
        } else {
            RVLogWarn(kRVLogTagCapture, "Torch not available in current camera input");
        }
        session->commitConfiguration();
        torchOn_.store(state);
    });
}

double RVCameraSource::videoZoomFactor() const {
    auto device = currentDevice();
    // With no device, the neutral factor 1.0 is returned.
    return device ? device->videoZoomFactor() : 1.0;
}

// The early return compares against the device's live factor. The request is clamped to [1, format
// maximum]: with a maximum of 6, a request of 10 gives 6 and 0.5 gives 1. Without an active format
// the maximum is 1, so the factor is always 1.
void RVCameraSource::setVideoZoomFactor(double factor) {
    auto device = currentDevice();
    if (!device || device->videoZoomFactor() == factor) return;
    onQueue([&] {
        platform::ErrorPtr error;
        if (!device->lockForConfiguration(&error)) {
            RVLogError(kRVLogTagCapture, "error:error: %s", error ? error->description : std::string());
            return;
        }
        {
            platform::Observable::ChangeScope change(*this, "videoZoomFactor");
            auto format = device->activeFormat();
            const double maximum = format ? format->videoMaxZoomFactor() : 1.0;
            device->setVideoZoomFactor(std::max(1.0, std::min(factor, maximum)));
        }
        device->unlockForConfiguration();
    });
}

// ---- formats, preset, frame rate ----

std::vector<platform::CaptureDeviceFormatPtr> RVCameraSource::videoFormats() const {
    auto device = currentDevice();
    return device ? device->formats() : std::vector<platform::CaptureDeviceFormatPtr>{};
}

platform::CaptureDeviceFormatPtr RVCameraSource::videoActiveFormat() const {
    auto device = currentDevice();
    return device ? device->activeFormat() : nullptr;
}

// The cached videoActiveFormat_ changes only after the device accepted the lock and the format;
// refreshCaptureDeviceConfig runs either way.
void RVCameraSource::setVideoActiveFormat(const platform::CaptureDeviceFormatPtr& format) {
    onQueue([&] {
        auto device = currentDevice();
        {
            platform::Observable::ChangeScope change(*this, "videoActiveFormat");
            if (device && device->lockForConfiguration()) {
                device->setActiveFormat(format);
                device->unlockForConfiguration();
                std::lock_guard lock(mutex_);
                videoActiveFormat_ = format;
            }
        }
        refreshCaptureDeviceConfig();
    });
}

std::optional<std::string> RVCameraSource::sessionPreset() const {
    auto session = captureSession();
    // Without a session there is no preset to report, so nullopt is returned rather than a stored
    // value.
    if (!session) return std::nullopt;
    return session->sessionPreset();
}

// The configuration keeps the preset only when the session can set it, and it is stored before the
// session applies it.
void RVCameraSource::setSessionPreset(const std::string& preset) {
    onQueue([&] {
        auto session = captureSession();
        if (!session || !session->canSetSessionPreset(preset)) return;
        {
            std::lock_guard lock(mutex_);
            configuration_.setSessionPreset(preset);
        }
        session->setSessionPreset(preset);
    });
}

// Reports the configured rate, which setVideoFrameRate changes only after the device accepted it.
uint64_t RVCameraSource::videoFrameRate() const { return videoCaptureConfiguration().videoFrameRate(); }

// Only rates from 1 to INT32_MAX, so that they fit the timescale below, are accepted, and only
// within the first supported range of the active format; other ranges are not consulted. For
// example, with a range of 1 to 30, a rate of 60 is ignored.
void RVCameraSource::setVideoFrameRate(uint64_t rate) {
    onQueue([&] {
        auto device = currentDevice();
        if (!device || rate == 0 || rate > static_cast<uint64_t>(INT32_MAX)) return;
        auto format = device->activeFormat();
        if (!format || format->videoSupportedFrameRateRanges().empty()) return;
        const auto& range = format->videoSupportedFrameRateRanges().front();
        const double r = static_cast<double>(rate);
        if (!(range.minFrameRate <= r && r <= range.maxFrameRate)) return;
        platform::ErrorPtr error;
        if (!device->lockForConfiguration(&error)) {
            RVLogError(kRVLogTagCapture, "error:fail to lockForConfiguration: %s",
                       error ? error->description : std::string());
            return;
        }
        if (device->isFrameDurationSupported()) {
            // Using the same duration for the minimum and the maximum pins the rate: 30 gives 1/30
            // s per frame. The configuration follows only when frame durations are supported.
            const auto duration = platform::SampleTime::make(1, static_cast<int32_t>(rate));
            device->setActiveMaxFrameDuration(duration);
            device->setActiveMinFrameDuration(duration);
            std::lock_guard lock(mutex_);
            configuration_.setVideoFrameRate(rate);
        }
        device->unlockForConfiguration();
    });
}

// ---- mirror flags ----

bool RVCameraSource::previewMirrorFrontFacing() const { return videoCaptureConfiguration().previewMirrorFrontFacing(); }
bool RVCameraSource::previewMirrorRearFacing() const { return videoCaptureConfiguration().previewMirrorRearFacing(); }
bool RVCameraSource::streamMirrorFrontFacing() const { return videoCaptureConfiguration().streamMirrorFrontFacing(); }
bool RVCameraSource::streamMirrorRearFacing() const { return videoCaptureConfiguration().streamMirrorRearFacing(); }

// An unchanged value returns early; otherwise the flag is stored and refreshMirrorState runs after
// the lock is released.
void RVCameraSource::setPreviewMirrorFrontFacing(bool mirror) {
    {
        std::lock_guard lock(mutex_);
        if (configuration_.previewMirrorFrontFacing() == mirror) return;
        configuration_.setPreviewMirrorFrontFacing(mirror);
    }
    refreshMirrorState();
}

void RVCameraSource::setPreviewMirrorRearFacing(bool mirror) {
    {
        std::lock_guard lock(mutex_);
        if (configuration_.previewMirrorRearFacing() == mirror) return;
        configuration_.setPreviewMirrorRearFacing(mirror);
    }
    refreshMirrorState();
}

// The stream flags are only stored; nothing is refreshed here, and they take effect wherever the
// configuration is next read.
void RVCameraSource::setStreamMirrorFrontFacing(bool mirror) {
    std::lock_guard lock(mutex_);
    configuration_.setStreamMirrorFrontFacing(mirror);
}

void RVCameraSource::setStreamMirrorRearFacing(bool mirror) {
    std::lock_guard lock(mutex_);
    configuration_.setStreamMirrorRearFacing(mirror);
}

// ---- reloading ----

void RVCameraSource::reloadVideoCaptureConfiguration(const RVVideoCaptureConfiguration& configuration) {
    {
        std::lock_guard lock(mutex_);
        // An equal configuration is skipped entirely, so no camera switch or refresh is triggered.
        if (configuration_.isEqual(&configuration)) return;
    }
    onQueue([&] {
        // These setters compare against configuration_, which still holds the old values here.
        // They must run before the assignment below; afterwards they would see no change and do
        // nothing.
        setCameraPosition(configuration.position());
        setVideoOrientation(configuration.videoOrientation());
        auto device = currentDevice();
        {
            std::lock_guard lock(mutex_);
            // The whole configuration is replaced, including a preset the session may refuse
            // below, which then stays stored without being applied.
            configuration_ = configuration;
            // The position names the camera in use, also when a switch was refused.
            if (device) configuration_.setPosition(device->position());
        }
        auto session = captureSession();
        if (session && configuration.sessionPreset() && session->canSetSessionPreset(*configuration.sessionPreset())) {
            session->setSessionPreset(*configuration.sessionPreset());
        }
        refreshCaptureDeviceConfig();
        refreshMirrorState();
    });
}
