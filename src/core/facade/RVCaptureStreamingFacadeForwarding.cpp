// The forwarded properties and controls: each goes to the object that owns it, read on the
// caller's thread; setters with a key tell observers whether or not the target exists.
#include <fmt/format.h>

#include <tidecast/core/facade/RVCaptureStreamingFacade.h>
#include "core/facade/RVCaptureStreamingFacadeInternal.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

// ---- core session -------------------------------------------------------------------------

#define RV_FACADE_CORE_GET(type, name, fallback)                        \
    type RVCaptureStreamingFacade::name() const {                      \
        auto session = streamingSession();                              \
        return session ? session->name() : fallback;                    \
    }

// Each getter reads the session once through the locked streamingSession() and returns the
// fallback while none exists. That is the case before the last permission answer, after a creation
// failure, and when destroy() came first. For example, streamState() is RVStreamStateIdle,
// statusUpdateInterval() is 0, the optional values are nullopt and the two handlers are null until
// then.
RV_FACADE_CORE_GET(uint64_t, streamState, RVStreamStateIdle)
RV_FACADE_CORE_GET(std::optional<RVVideoStreamingConfiguration>, videoStreamingConfiguration, std::nullopt)
RV_FACADE_CORE_GET(std::optional<RVAudioStreamingConfiguration>, audioStreamingConfiguration, std::nullopt)
RV_FACADE_CORE_GET(std::optional<RVStream>, stream, std::nullopt)
RV_FACADE_CORE_GET(std::optional<platform::URL>, pushURL, std::nullopt)
RV_FACADE_CORE_GET(double, statusUpdateInterval, 0)
RV_FACADE_CORE_GET(double, threshold, 0)
RV_FACADE_CORE_GET(uint64_t, maxCount, 0)
RV_FACADE_CORE_GET(uint64_t, currentCount, 0)
RV_FACADE_CORE_GET(int32_t, sendTimeout, 0)
RV_FACADE_CORE_GET(int32_t, receiveTimeout, 0)
RV_FACADE_CORE_GET(bool, isDynamicFrameEnable, false)
RV_FACADE_CORE_GET(bool, isMonitorNetworkStateEnable, false)
RV_FACADE_CORE_GET(RVStreamingSession::ConnectionInterruptionHandler, connectionInterruptionHandler, nullptr)
RV_FACADE_CORE_GET(RVStreamingSession::ConnectionChangeActionCallback, connectionChangeActionCallback, nullptr)
RV_FACADE_CORE_GET(bool, isIdleTimerDisable, false)
RV_FACADE_CORE_GET(bool, isDenoiseOn, false)
#undef RV_FACADE_CORE_GET

bool RVCaptureStreamingFacade::isAutoReconnectEnable() const {
    // Written out by hand because the session's accessor is autoReconnectEnable rather than the
    // facade's name. It is false with no session.
    auto session = streamingSession();
    return session && session->autoReconnectEnable();
}

// A setter of the core session: `key` null sends no change notifications.
#define RV_FACADE_CORE_SET(setter, type, key)                                       \
    void RVCaptureStreamingFacade::setter(type value) {                            \
        const char* k = key;                                                        \
        if (k) willChangeValueForKey(k);                                            \
        if (auto session = streamingSession()) session->setter(std::move(value));  \
        if (k) didChangeValueForKey(k);                                             \
    }

// A setter called while there is no session changes nothing: the value is not stored, so a session
// made later does not receive it, yet observers are still told of a change under the key.
// setPushURL sends no notifications. setDenoiseOn evaluates its key on each call and notifies only
// with the denoiseNotifies trait.
RV_FACADE_CORE_SET(setStream, std::optional<RVStream>, "stream")
RV_FACADE_CORE_SET(setPushURL, std::optional<platform::URL>, nullptr)
RV_FACADE_CORE_SET(setStatusUpdateInterval, double, "statusUpdateInterval")
RV_FACADE_CORE_SET(setThreshold, double, "threshold")
RV_FACADE_CORE_SET(setMaxCount, uint64_t, "maxCount")
RV_FACADE_CORE_SET(setSendTimeout, int32_t, "sendTimeout")
RV_FACADE_CORE_SET(setReceiveTimeout, int32_t, "receiveTimeout")
RV_FACADE_CORE_SET(setDynamicFrameEnable, bool, "dynamicFrameEnable")
RV_FACADE_CORE_SET(setAutoReconnectEnable, bool, "autoReconnectEnable")
RV_FACADE_CORE_SET(setMonitorNetworkStateEnable, bool, "monitorNetworkStateEnable")
RV_FACADE_CORE_SET(setConnectionInterruptionHandler, RVStreamingSession::ConnectionInterruptionHandler,
                   "connectionInterruptionHandler")
RV_FACADE_CORE_SET(setConnectionChangeActionCallback, RVStreamingSession::ConnectionChangeActionCallback,
                   "connectionChangeActionCallback")
RV_FACADE_CORE_SET(setIdleTimerDisable, bool, "idleTimerDisable")
RV_FACADE_CORE_SET(setDenoiseOn, bool, traits_.denoiseNotifies ? "denoiseOn" : nullptr)
#undef RV_FACADE_CORE_SET

// ---- camera source ------------------------------------------------------------------------

#define RV_FACADE_CAMERA_GET(type, name, member, fallback)              \
    type RVCaptureStreamingFacade::name() const {                      \
        auto camera = cameraSource();                                   \
        return camera ? type(camera->member()) : type(fallback);        \
    }

RV_FACADE_CAMERA_GET(std::optional<RVVideoCaptureConfiguration>, videoCaptureConfiguration, videoCaptureConfiguration,
                     std::nullopt)
RV_FACADE_CAMERA_GET(std::shared_ptr<platform::ui::View>, previewView, previewView, nullptr)
RV_FACADE_CAMERA_GET(int32_t, fillMode, fillMode, 0)
RV_FACADE_CAMERA_GET(platform::CaptureSessionPtr, captureSession, captureSession, nullptr)
RV_FACADE_CAMERA_GET(platform::CaptureDeviceInputPtr, videoCaptureDeviceInput, captureDeviceInput, nullptr)
RV_FACADE_CAMERA_GET(int64_t, captureDevicePosition, cameraPosition, 0)
RV_FACADE_CAMERA_GET(int64_t, videoOrientation, videoOrientation, 0)
RV_FACADE_CAMERA_GET(bool, isTorchOn, isTorchOn, false)
RV_FACADE_CAMERA_GET(bool, isContinuousAutofocusEnable, isContinuousAutofocusEnable, false)
RV_FACADE_CAMERA_GET(bool, isTouchToFocusEnable, isTouchToFocusEnable, false)
RV_FACADE_CAMERA_GET(bool, isSmoothAutoFocusEnabled, isSmoothAutoFocusEnabled, false)
RV_FACADE_CAMERA_GET(platform::Point, focusPointOfInterest, focusPointOfInterest, platform::Point{})
RV_FACADE_CAMERA_GET(double, videoZoomFactor, videoZoomFactor, 0)
RV_FACADE_CAMERA_GET(std::vector<platform::CaptureDeviceFormatPtr>, videoFormats, videoFormats,
                     std::vector<platform::CaptureDeviceFormatPtr>{})
RV_FACADE_CAMERA_GET(platform::CaptureDeviceFormatPtr, videoActiveFormat, videoActiveFormat, nullptr)
RV_FACADE_CAMERA_GET(std::optional<std::string>, sessionPreset, sessionPreset, std::nullopt)
RV_FACADE_CAMERA_GET(uint64_t, videoFrameRate, videoFrameRate, 0)
RV_FACADE_CAMERA_GET(bool, previewMirrorFrontFacing, previewMirrorFrontFacing, false)
RV_FACADE_CAMERA_GET(bool, previewMirrorRearFacing, previewMirrorRearFacing, false)
RV_FACADE_CAMERA_GET(bool, streamMirrorFrontFacing, streamMirrorFrontFacing, false)
RV_FACADE_CAMERA_GET(bool, streamMirrorRearFacing, streamMirrorRearFacing, false)
#undef RV_FACADE_CAMERA_GET

#define RV_FACADE_CAMERA_SET(setter, type, member, key)                 \
    void RVCaptureStreamingFacade::setter(type value) {                \
        willChangeValueForKey(key);                                     \
        if (auto camera = cameraSource()) camera->member(value);        \
        didChangeValueForKey(key);                                      \
    }

RV_FACADE_CAMERA_SET(setFillMode, int32_t, setFillMode, "fillMode")
RV_FACADE_CAMERA_SET(setCaptureDevicePosition, int64_t, setCameraPosition, "captureDevicePosition")
RV_FACADE_CAMERA_SET(setVideoOrientation, int64_t, setVideoOrientation, "videoOrientation")
RV_FACADE_CAMERA_SET(setTorchOn, bool, setTorchOn, "torchOn")
RV_FACADE_CAMERA_SET(setContinuousAutofocusEnable, bool, setContinuousAutofocusEnable, "continuousAutofocusEnable")
RV_FACADE_CAMERA_SET(setTouchToFocusEnable, bool, setTouchToFocusEnable, "touchToFocusEnable")
RV_FACADE_CAMERA_SET(setSmoothAutoFocusEnabled, bool, setSmoothAutoFocusEnabled, "smoothAutoFocusEnabled")
RV_FACADE_CAMERA_SET(setFocusPointOfInterest, platform::Point, setFocusPointOfInterest, "focusPointOfInterest")
RV_FACADE_CAMERA_SET(setVideoZoomFactor, double, setVideoZoomFactor, "videoZoomFactor")
RV_FACADE_CAMERA_SET(setVideoActiveFormat, platform::CaptureDeviceFormatPtr, setVideoActiveFormat, "videoActiveFormat")
RV_FACADE_CAMERA_SET(setSessionPreset, const std::string&, setSessionPreset, "sessionPreset")
RV_FACADE_CAMERA_SET(setVideoFrameRate, uint64_t, setVideoFrameRate, "videoFrameRate")
RV_FACADE_CAMERA_SET(setPreviewMirrorFrontFacing, bool, setPreviewMirrorFrontFacing, "previewMirrorFrontFacing")
RV_FACADE_CAMERA_SET(setPreviewMirrorRearFacing, bool, setPreviewMirrorRearFacing, "previewMirrorRearFacing")
RV_FACADE_CAMERA_SET(setStreamMirrorFrontFacing, bool, setStreamMirrorFrontFacing, "streamMirrorFrontFacing")
RV_FACADE_CAMERA_SET(setStreamMirrorRearFacing, bool, setStreamMirrorRearFacing, "streamMirrorRearFacing")
#undef RV_FACADE_CAMERA_SET

// ---- microphone source --------------------------------------------------------------------

std::optional<RVAudioCaptureConfiguration> RVCaptureStreamingFacade::audioCaptureConfiguration() const {
    // Copies the configuration into an optional. It is nullopt while no microphone source exists,
    // that is, before a grant or after destroy().
    auto microphone = microphoneSource();
    return microphone ? std::optional<RVAudioCaptureConfiguration>(microphone->audioCaptureConfiguration())
                      : std::nullopt;
}

// false with no microphone source, the same fallback as isMuted() and allowAudioMixWithOthers().
bool RVCaptureStreamingFacade::isPlayback() const {
    auto microphone = microphoneSource();
    return microphone && microphone->isPlayback();
}

// Counted each time playback is turned on, even when no microphone source exists to take it.
void RVCaptureStreamingFacade::setPlayback(bool playback) {
    if (playback) count(RVQosCounter::playback);
    if (auto microphone = microphoneSource()) microphone->setPlayback(playback);
}

bool RVCaptureStreamingFacade::isMuted() const {
    auto microphone = microphoneSource();
    return microphone && microphone->isMuted();
}

// Counted on every call, whether muting or unmuting. The forwarding runs inside changing() under
// the "muted" key whether or not a source exists.
void RVCaptureStreamingFacade::setMuted(bool muted) {
    count(RVQosCounter::muted);
    changing("muted", [&] {
        if (auto microphone = microphoneSource()) microphone->setMuted(muted);
    });
}

// false with no microphone source.
bool RVCaptureStreamingFacade::allowAudioMixWithOthers() const {
    auto microphone = microphoneSource();
    return microphone && microphone->allowAudioMixWithOthers();
}

// The value is logged as 0 or 1 before it is forwarded under the "allowAudioMixWithOthers" key.
void RVCaptureStreamingFacade::setAllowAudioMixWithOthers(bool allow) {
    RVLogInfo(kRVLogTagInterface, "set allow audio mix : %d", int(allow));
    changing("allowAudioMixWithOthers", [&] {
        if (auto microphone = microphoneSource()) microphone->setAllowAudioMixWithOthers(allow);
    });
}

// 0.0f with no microphone source, so a read before the grant cannot be told from a real zero gain.
float RVCaptureStreamingFacade::inputGain() const {
    auto microphone = microphoneSource();
    return microphone ? microphone->inputGain() : 0.0f;
}

// The gain is passed through unchanged. Any range it must keep is the source's concern.
void RVCaptureStreamingFacade::setInputGain(float gain) {
    changing("inputGain", [&] {
        if (auto microphone = microphoneSource()) microphone->setInputGain(gain);
    });
}

// A callback set with no microphone source is dropped, not held for a source made later.
void RVCaptureStreamingFacade::setAudioSessionBeginInterruptionCallback(std::function<void()> callback) {
    if (auto microphone = microphoneSource()) microphone->setAudioSessionBeginInterruptionCallback(std::move(callback));
}

// Same as the begin-interruption callback: dropped when no microphone source exists.
void RVCaptureStreamingFacade::setAudioSessionEndInterruptionCallback(std::function<void()> callback) {
    if (auto microphone = microphoneSource()) microphone->setAudioSessionEndInterruptionCallback(std::move(callback));
}

// ---- controls -----------------------------------------------------------------------------

void RVCaptureStreamingFacade::toggleCamera() {
    RVLogDebug(kRVLogTagInterface, "toggle camera");
    // Counted even when no camera source exists to toggle.
    count(RVQosCounter::toggleCamera);
    if (auto camera = cameraSource()) camera->toggleCamera();
}

// Starts only the camera's capture. The microphone follows a successful stream start instead.
void RVCaptureStreamingFacade::startCaptureSession() {
    count(RVQosCounter::startCapture);
    if (auto camera = cameraSource()) camera->startRunning();
}

void RVCaptureStreamingFacade::stopCaptureSession() {
    // Counted even without a camera source. The camera can be started again with
    // startCaptureSession().
    count(RVQosCounter::stopCapture);
    if (auto camera = cameraSource()) camera->stopRunning();
}

void RVCaptureStreamingFacade::setBeautifyModeOn(bool on) {
    RVLogDebug(kRVLogTagInterface, "set beautify mode:%d", int(on));
    // Counted only when turning on. setBeautify, setWhiten and setRedden count the same beautify
    // counter on every call.
    if (on) count(RVQosCounter::beautify);
    if (auto camera = cameraSource()) camera->setBeautifyModeOn(on);
}

void RVCaptureStreamingFacade::setBeautify(double beautify) {
    RVLogInfo(kRVLogTagInterface, "set beautify:%lf", beautify);
    count(RVQosCounter::beautify);
    // Narrowed from double to float for the camera, as are whiten and redden below.
    if (auto camera = cameraSource()) camera->setBeautify(static_cast<float>(beautify));
}

void RVCaptureStreamingFacade::setWhiten(double whiten) {
    RVLogInfo(kRVLogTagInterface, "set whiten:%lf", whiten);
    count(RVQosCounter::beautify);
    if (auto camera = cameraSource()) camera->setWhiten(static_cast<float>(whiten));
}

void RVCaptureStreamingFacade::setRedden(double redden) {
    RVLogInfo(kRVLogTagInterface, "set redden:%lf", redden);
    count(RVQosCounter::beautify);
    if (auto camera = cameraSource()) camera->setRedden(static_cast<float>(redden));
}

void RVCaptureStreamingFacade::setWaterMarkWithImage(const platform::gpu::ImagePtr& image, platform::Point position) {
    // In fmt, "{{" and "}}" print literal braces, so a position of (10, 20.5) logs as {10, 20.5}.
    RVLogDebug(kRVLogTagInterface, "set water mark position:%s", fmt::format("{{{:g}, {:g}}}", position.x, position.y).c_str());
    count(RVQosCounter::waterMark);
    if (auto camera = cameraSource()) camera->setWaterMarkWithImage(image, position);
}

void RVCaptureStreamingFacade::clearWaterMark() {
    count(RVQosCounter::clearWaterMark);
    // Counted even without a camera. The facade's clear maps to the source's removeWaterMark.
    if (auto camera = cameraSource()) camera->removeWaterMark();
}

std::shared_ptr<RVAudioPlayer> RVCaptureStreamingFacade::audioPlayerWithFilePath(const std::string& path) {
    count(RVQosCounter::audioFile);
    auto microphone = microphoneSource();
    // Null when no microphone source exists. The call is counted either way.
    return microphone ? microphone->audioPlayerWithFilePath(path) : nullptr;
}

void RVCaptureStreamingFacade::closeCurrentAudio() {
    count(RVQosCounter::closeAudioFile);
    if (auto microphone = microphoneSource()) microphone->closeCurrentAudio();
}

void RVCaptureStreamingFacade::getScreenshotWithCompletionHandler(RVStreamingSession::ScreenshotHandler handler) {
    // A null handler is rejected before counting. With a handler but no session, it is never
    // called.
    if (!handler) {
        RVLogWarn(kRVLogTagInterface, "screan shot with no handler");
        return;
    }
    count(RVQosCounter::captureFrame);
    if (auto session = streamingSession()) session->getScreenshotWithCompletionHandler(std::move(handler));
}

void RVCaptureStreamingFacade::enableAdaptiveBitrateControlWithMinVideoBitRate(uint64_t minBitRate) {
    // Ignored with no session, like the disable call below.
    if (auto session = streamingSession()) session->enableAdaptiveBitrateControlWithMinVideoBitRate(minBitRate);
}

void RVCaptureStreamingFacade::disableAdaptiveBitrateControl() {
    if (auto session = streamingSession()) session->disableAdaptiveBitrateControl();
}

void RVCaptureStreamingFacade::setAudioEffectConfigurations(
    std::optional<std::vector<std::shared_ptr<RVAudioEffectConfiguration>>> list) {
    // A null list is stored as an empty vector, which is then also passed to the microphone and
    // clears its effects.
    std::vector<std::shared_ptr<RVAudioEffectConfiguration>> given = list ? std::move(*list) : decltype(given){};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept on the facade as well as passed on, so audioEffectConfigurations() returns the last
        // list set, even with no microphone source.
        audioEffectConfigurations_ = given;
    }
    // The source is read after mutex_ is released, since microphoneSource() takes the same
    // non-recursive lock.
    if (auto microphone = microphoneSource()) microphone->setAudioEffectConfigurations(given);
}

std::vector<std::shared_ptr<RVAudioEffectConfiguration>> RVCaptureStreamingFacade::audioEffectConfigurations() const {
    // Returns a copy of the vector. The effect objects themselves are shared with the caller and
    // the source.
    std::lock_guard<std::mutex> lock(mutex_);
    return audioEffectConfigurations_;
}
