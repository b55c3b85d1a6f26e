#pragma once
// What RVMediaStreamingSession and RVCameraStreamingSession share: the permission flow that
// creates the core session once the last expected answer is in, the delegate roles towards
// the camera source, the microphone source and the core session, start/stop/destroy, the
// media-services reset, and the forwarding of properties and controls to the object that
// owns each of them.
//
//  - Creation asks for camera and microphone permission (RVCaptureAccess). A refused medium
//    is left out of the stream; the second answer (the only one with a single medium)
//    creates the core session with the configurations of the granted media. Answers
//    already decided run inside create(), so the core session may exist when it returns.
//  - The first-answer flag is one atomic exchange, so two answers on two threads never
//    both, or neither, create the core session.
//  - The delegate hears both permission answers, each once it has been handled, in the
//    order they came, on the delegate queue: those given while no delegate is set (answers
//    decided inside create() always are) are kept for the first delegate set.
//  - A core session that cannot be created (every medium refused) is reported to the
//    delegate's disconnection callback with an error of kRVFacadeErrorDomain, never thrown
//    out of an answer handler; when no delegate is set yet, to the first one set.
//  - The delegate queue set before the core session exists is handed to it when it is made.
//  - A start or restart before the core session exists does nothing (its feedback is never
//    called) and logs a warning. Start once, from the first authorization callback that
//    finds streamingSession() (the core session is made with the last answer, before its
//    callback): see RVMediaStreamingSession.h. A second start while one runs or is being
//    set up answers 2 (RVStreamStartFeedbackAlreadyRunning) with a warning.
//  - A stop or destroy wins over a start on its way: the microphone starts only for a
//    success that no stopStreaming() or destroy() has overtaken.
//  - Forwarding: a getter reads the target's value (zero, false or nothing without a
//    target); a setter with a key tells key-value observers of the facade before and after
//    passing the value on, target or not; nothing set without a target is kept for later.
//  - A camera that stops delivering (its capture session's runtime error: a video file with
//    no picture that can be decoded) stops a running stream and is told to the delegate's
//    disconnection callback with the camera's error (kCaptureErrorDomain), on the delegate
//    queue, whether or not a stream was running: the stream has no picture to carry. Like a
//    creation failure, it waits for the first delegate set when none is set yet.
//  - After destroy() starts answer 1 (RVStreamStartFeedbackRTMPSessionRefused) and the
//    source controls do nothing.
// Every operation may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Common/audio/RVAudioEffectConfiguration.h>
#include <tidecast/Common/audio/RVAudioPlayer.h>
#include <tidecast/Export.h>
#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>
#include <tidecast/core/RVErrorDomains.h>
#include <tidecast/core/RVNotificationNames.h>
#include <tidecast/core/RVStream.h>
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>
#include <tidecast/core/facade/RVAuthorizationStatus.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/capture/CaptureSession.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/SampleBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/Observable.h>
#include <tidecast/platform/ui/View.h>

// The library's own sources behind the facade, opaque here (handles an application may keep).
class RVCameraSource;
class RVMicrophoneSource;
enum class RVQosCounter : size_t;
namespace platform::gpu {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace platform::gpu

class TIDECAST_API RVCaptureStreamingFacade : public RVStreamingSessionDelegate,
                                              public platform::Observable,
                                              public std::enable_shared_from_this<RVCaptureStreamingFacade> {
public:
    using Feedback = RVStreamingSession::Feedback;
    using Completed = RVStreamingSession::Completed;
    using AccessHandler = std::function<void(bool granted)>;

    ~RVCaptureStreamingFacade() override;
    RVCaptureStreamingFacade(const RVCaptureStreamingFacade&) = delete;
    RVCaptureStreamingFacade& operator=(const RVCaptureStreamingFacade&) = delete;

    // ---- class operations (the answers of platform::CaptureAuthorization and the audio
    // session's record permission; statuses as RVAuthorizationStatus) -------------------------
    static uint64_t cameraAuthorizationStatus();
    static void requestCameraAccessWithCompletionHandler(AccessHandler handler);
    static uint64_t microphoneAuthorizationStatus();
    static void requestMicrophoneAccessWithCompletionHandler(AccessHandler handler);
    static std::string versionInfo() { return RVStreamingSession::versionInfo(); }

    // ---- delegate queue -------------------------------------------------------------------
    platform::DispatchQueuePtr delegateQueue() const;
    // Key "delegateQueue"; handed to the core session (now, or when it is made).
    void setDelegateQueue(platform::DispatchQueuePtr queue);
    // The delegate queue, or the main queue: where permission callbacks go.
    platform::DispatchQueuePtr getRealDelegateQueue() const;

    // ---- lifecycle --------------------------------------------------------------------------
    // Nothing happens before the core session exists (the feedback is never called). A
    // success starts the microphone source.
    void startStreamingWithFeedback(Feedback feedback);
    void startStreamingWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    void restartStreamingWithFeedback(Feedback feedback);
    void restartStreamingWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    // Stops the microphone source and the core session; the camera keeps running.
    void stopStreaming();
    // A different configuration reloads the core session's.
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration);
    // Stops both sources, destroys the core session (kept referenced) and lets the sources go.
    void destroy();
    bool isDestroyed() const { return destroyed_.load(); }

    // ---- the three targets ----------------------------------------------------------------
    std::shared_ptr<RVStreamingSession> streamingSession() const;
    std::shared_ptr<RVCameraSource> cameraSource() const;
    std::shared_ptr<RVMicrophoneSource> microphoneSource() const;

    // ---- forwarded to the core session ------------------------------------------------------
    uint64_t streamState() const;
    std::optional<RVVideoStreamingConfiguration> videoStreamingConfiguration() const;
    std::optional<RVAudioStreamingConfiguration> audioStreamingConfiguration() const;
    std::optional<RVStream> stream() const;
    void setStream(std::optional<RVStream> stream);
    std::optional<platform::URL> pushURL() const;
    void setPushURL(std::optional<platform::URL> url);
    double statusUpdateInterval() const;
    void setStatusUpdateInterval(double seconds);
    double threshold() const;
    void setThreshold(double threshold);
    uint64_t maxCount() const;
    void setMaxCount(uint64_t maxCount);
    uint64_t currentCount() const;
    int32_t sendTimeout() const;
    void setSendTimeout(int32_t seconds);
    int32_t receiveTimeout() const;
    void setReceiveTimeout(int32_t seconds);
    bool isDynamicFrameEnable() const;
    void setDynamicFrameEnable(bool enable);
    bool isAutoReconnectEnable() const;
    void setAutoReconnectEnable(bool enable);
    bool isMonitorNetworkStateEnable() const;
    void setMonitorNetworkStateEnable(bool enable);
    RVStreamingSession::ConnectionInterruptionHandler connectionInterruptionHandler() const;
    void setConnectionInterruptionHandler(RVStreamingSession::ConnectionInterruptionHandler handler);
    RVStreamingSession::ConnectionChangeActionCallback connectionChangeActionCallback() const;
    void setConnectionChangeActionCallback(RVStreamingSession::ConnectionChangeActionCallback callback);
    bool isIdleTimerDisable() const;
    void setIdleTimerDisable(bool disable);
    bool isDenoiseOn() const;
    void setDenoiseOn(bool on);

    // ---- forwarded to the camera source -----------------------------------------------------
    std::optional<RVVideoCaptureConfiguration> videoCaptureConfiguration() const;
    std::shared_ptr<platform::ui::View> previewView() const;
    int32_t fillMode() const;
    void setFillMode(int32_t mode);
    platform::CaptureSessionPtr captureSession() const;
    platform::CaptureDeviceInputPtr videoCaptureDeviceInput() const;
    int64_t captureDevicePosition() const;
    void setCaptureDevicePosition(int64_t position);
    int64_t videoOrientation() const;
    void setVideoOrientation(int64_t orientation);
    bool isTorchOn() const;
    void setTorchOn(bool on);
    bool isContinuousAutofocusEnable() const;
    void setContinuousAutofocusEnable(bool enable);
    bool isTouchToFocusEnable() const;
    void setTouchToFocusEnable(bool enable);
    bool isSmoothAutoFocusEnabled() const;
    void setSmoothAutoFocusEnabled(bool enable);
    platform::Point focusPointOfInterest() const;
    void setFocusPointOfInterest(platform::Point point);
    double videoZoomFactor() const;
    void setVideoZoomFactor(double factor);
    std::vector<platform::CaptureDeviceFormatPtr> videoFormats() const;
    platform::CaptureDeviceFormatPtr videoActiveFormat() const;
    void setVideoActiveFormat(platform::CaptureDeviceFormatPtr format);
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

    // ---- forwarded to the microphone source -------------------------------------------------
    std::optional<RVAudioCaptureConfiguration> audioCaptureConfiguration() const;
    bool isPlayback() const;
    void setPlayback(bool playback);
    bool isMuted() const;
    void setMuted(bool muted);
    bool allowAudioMixWithOthers() const;
    void setAllowAudioMixWithOthers(bool allow);
    float inputGain() const;
    void setInputGain(float gain);
    void setAudioSessionBeginInterruptionCallback(std::function<void()> callback);
    void setAudioSessionEndInterruptionCallback(std::function<void()> callback);

    // ---- controls ---------------------------------------------------------------------------
    void toggleCamera();
    void startCaptureSession();
    void stopCaptureSession();
    void setBeautifyModeOn(bool on);
    void setBeautify(double beautify);
    void setWhiten(double whiten);
    void setRedden(double redden);
    void setWaterMarkWithImage(const platform::gpu::ImagePtr& image, platform::Point position);
    void clearWaterMark();
    std::shared_ptr<RVAudioPlayer> audioPlayerWithFilePath(const std::string& path);
    void closeCurrentAudio();
    void getScreenshotWithCompletionHandler(RVStreamingSession::ScreenshotHandler handler);
    void enableAdaptiveBitrateControlWithMinVideoBitRate(uint64_t minBitRate);
    void disableAdaptiveBitrateControl();
    // Null: an empty list. The list is kept and given to the microphone source (a source made
    // later does not receive it).
    void setAudioEffectConfigurations(std::optional<std::vector<std::shared_ptr<RVAudioEffectConfiguration>>> list);
    std::vector<std::shared_ptr<RVAudioEffectConfiguration>> audioEffectConfigurations() const;

    // ---- as the core session's delegate -----------------------------------------------------
    void streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>& session,
                                              uint64_t state) override;
    void streamingSessionDidDisconnectWithError(const std::shared_ptr<RVStreamingSession>& session,
                                                const platform::ErrorPtr& error) override;
    void streamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVStreamingSession>& session,
                                               const RVStreamStatus& status) override;

    // How the two facades differ.
    struct Traits {
        bool countsUsage = true;           // the media facade counts; the camera facade does not
        bool setsBGRAOutput = true;        // the camera source's output format set to BGRA
        bool denoiseNotifies = false;      // setDenoiseOn tells observers of "denoiseOn"
        bool stopsMicOnDisconnect = false; // a disconnection stops the microphone source
        bool logsFailures = false;         // capture and reset failures logged at error level
        bool setsExpectedFrames = true;    // the statistics get the expected frame figures
    };

protected:
    explicit RVCaptureStreamingFacade(Traits traits);

    // Creation steps 1 to 9 (the caller's thread); `self` is the facade's own handle.
    void setUp(std::optional<RVVideoCaptureConfiguration> videoCapture,
               std::optional<RVAudioCaptureConfiguration> audioCapture,
               std::optional<RVVideoStreamingConfiguration> videoStreaming,
               std::optional<RVAudioStreamingConfiguration> audioStreaming, std::optional<RVStream> stream,
               std::shared_ptr<ZMDnsManager> dns, std::shared_ptr<platform::gpu::Context> context);

    // The encoded rate a granted microphone gives the stream.
    virtual uint64_t encodedSampleRateFor(const RVMicrophoneSource& microphone) const = 0;

    // The application delegate, by event (each facade has its own protocol).
    virtual void tellStreamState(uint64_t state) = 0;
    virtual void tellDisconnect(const platform::ErrorPtr& error) = 0;
    virtual void tellStatus(const RVStreamStatus& status) = 0;
    virtual void tellCameraStatus(uint64_t status) = 0;
    virtual void tellMicrophoneStatus(uint64_t status) = 0;
    // The raw-frame hook's answer, or nothing when the delegate has none.
    virtual std::optional<platform::PixelBufferPtr> askRawFrame(const platform::PixelBufferPtr& pixelBuffer,
                                                                const platform::SampleTimingInfo& timing) = 0;
    virtual std::optional<platform::AudioBuffer> askAudioBuffer(const platform::AudioBuffer& buffer) = 0;
    virtual bool hasDelegate() const = 0;
    // What the creation told while no delegate was set (permission answers decided inside
    // create(), a creation failure) goes to the delegate now set, in order.
    void tellUntold();

    void count(RVQosCounter counter) const;
    // The key's change notifications around `apply`.
    template <class F>
    void changing(const char* key, F&& apply) {
        willChangeValueForKey(key);
        apply();
        didChangeValueForKey(key);
    }
    void startWrapped(bool restart, std::optional<std::optional<platform::URL>> url, Feedback feedback);
    Feedback startMicrophoneOnSuccess(Feedback feedback);
    void answerLater(const Feedback& feedback, int code) const;

    const Traits traits_;

private:
    struct Creation;
    // A permission answer, the creation's failure or a camera's, for the application's
    // delegate.
    struct Announcement {
        enum class Kind { camera, microphone, creationFailure, cameraFailure } kind;
        uint64_t status = 0;
        platform::ErrorPtr error;
    };
    // Takes the delegate roles towards the camera and microphone sources.
    struct SourceRelay;
    friend struct RVCaptureStreamingFacadeAccess;

    // The sources' callbacks, passed on by the relay that is their delegate.
    std::optional<platform::PixelBufferPtr> cameraSourceDidGetOriginPixelBuffer(
        RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer,
        const platform::SampleTimingInfo& timing);
    void cameraSourceDidGetResultPixelBuffer(RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer,
                                             const platform::SampleTimingInfo& timing);
    void cameraSourceDidFailWithError(RVCameraSource& source, const platform::ErrorPtr& error);
    void microphoneSourceDidGetAudioBuffer(RVMicrophoneSource& source, const platform::AudioBuffer& buffer);
    void microphoneSourceTryRestartCaptureError(RVMicrophoneSource& source, const platform::ErrorPtr& error);
    void microphoneSourceMediaServicesWereReset(RVMicrophoneSource& source);

    void setupCamera(const std::shared_ptr<Creation>& creation, const RVVideoCaptureConfiguration& configuration,
                     const std::shared_ptr<platform::gpu::Context>& context);
    void cameraAnswer(const std::shared_ptr<Creation>& creation, bool granted, uint64_t status);
    // `creation` null: the reset's set-up, which calls nothing afterwards.
    void setupMicrophone(const std::shared_ptr<Creation>& creation,
                         std::optional<RVAudioCaptureConfiguration> configuration);
    void microphoneAnswer(const std::shared_ptr<Creation>& creation, bool granted, uint64_t status);
    void microphoneGranted(const std::shared_ptr<Creation>& creation,
                           const std::optional<RVAudioCaptureConfiguration>& configuration);
    void postStatus(const char* notification, uint64_t status);
    // `ofCreation`: kept until a delegate hears it.
    void tellStatusLater(uint64_t status, bool camera, bool ofCreation);
    void announce(Announcement announcement, bool keepUntilHeard);
    void tell(const Announcement& announcement);
    void createCoreSession(const std::shared_ptr<Creation>& creation);
    void reportCreationFailure(const std::string& reason);

    std::atomic<bool> destroyed_{false};
    std::atomic<uint64_t> stops_{0};  // stopStreaming() and destroy() calls so far
    mutable std::mutex mutex_;  // the fields below
    platform::DispatchQueuePtr delegateQueue_;
    std::shared_ptr<RVStreamingSession> streamingSession_;
    std::shared_ptr<RVCameraSource> cameraSource_;
    std::shared_ptr<RVMicrophoneSource> microphoneSource_;
    std::vector<std::shared_ptr<RVAudioEffectConfiguration>> audioEffectConfigurations_;
    std::vector<Announcement> untold_;  // of the creation, while no delegate heard them
    std::shared_ptr<SourceRelay> sourceRelay_;  // set during creation only
};
