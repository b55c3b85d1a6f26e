/*
 * Camera-and-microphone form of the capture streaming facade, whose behaviour is chosen by the
 * traits passed at construction. create runs the shared setUp and then finishCreation, which turns
 * off auto reconnect, adaptive bitrate and dynamic frames and sets adaptive quality mode 2. Every
 * start variant leads into startWrapped, with the integer feedback turned into a success flag. The
 * delegate is held weakly; each callback fetches it under fieldsMutex_ and calls it outside the
 * lock with a strong pointer to this session. The stored configurations and video size share that
 * mutex.
 */
#include <tidecast/core/facade/RVCameraStreamingSession.h>
#include "core/facade/RVCaptureStreamingFacadeInternal.h"

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Log.h"

namespace {

RVCaptureStreamingFacade::Traits cameraFacadeTraits() {
    RVCaptureStreamingFacade::Traits t;
    t.countsUsage = false;
    t.setsBGRAOutput = false;
    t.denoiseNotifies = true;
    t.stopsMicOnDisconnect = true;
    t.logsFailures = true;
    t.setsExpectedFrames = false;
    return t;
}

// The microphone's buffers come at 48000 Hz whatever it captures at.
constexpr uint64_t kCameraFacadeFallbackSampleRate = 48000;

}  // namespace

// The facade receives the camera traits at construction, before setUp runs.
RVCameraStreamingSession::RVCameraStreamingSession() : RVCaptureStreamingFacade(cameraFacadeTraits()) {}

std::shared_ptr<RVCameraStreamingSession> RVCameraStreamingSession::create(
    std::optional<RVVideoCaptureConfiguration> videoCapture, std::optional<RVAudioCaptureConfiguration> audioCapture,
    std::optional<RVVideoStreamingConfiguration> videoStreaming,
    std::optional<RVAudioStreamingConfiguration> audioStreaming, std::optional<RVStream> stream,
    std::shared_ptr<platform::gpu::Context> gpuContext) {
    // The session must be owned by a shared_ptr before setUp and finishCreation, because self()
    // and the delegate calls depend on shared_from_this.
    std::shared_ptr<RVCameraStreamingSession> session(new RVCameraStreamingSession());
    session->setUp(std::move(videoCapture), std::move(audioCapture), std::move(videoStreaming),
                   std::move(audioStreaming), std::move(stream), nullptr, std::move(gpuContext));
    session->finishCreation();
    return session;
}

std::shared_ptr<RVCameraStreamingSession> RVCameraStreamingSession::createWithVideoOrientation(
    std::optional<RVVideoCaptureConfiguration> videoCapture, std::optional<RVAudioCaptureConfiguration> audioCapture,
    std::optional<RVVideoStreamingConfiguration> videoStreaming,
    std::optional<RVAudioStreamingConfiguration> audioStreaming, std::optional<RVStream> stream,
    int64_t videoOrientation) {
    // The orientation is applied only when a video capture configuration is given, and the GPU
    // context is left to create's default.
    if (videoCapture) videoCapture->setVideoOrientation(videoOrientation);
    return create(std::move(videoCapture), std::move(audioCapture), std::move(videoStreaming),
                  std::move(audioStreaming), std::move(stream));
}

void RVCameraStreamingSession::finishCreation() {
    // Through the facade's own setters (with their notifications); they reach the core session
    // only when every expected answer was already given.
    setAutoReconnectEnable(false);
    // The core session is looked up at each step because it may be absent, in which case the
    // direct calls are skipped.
    if (auto session = streamingSession()) session->disableAdaptiveBitrateControl();
    setDynamicFrameEnable(false);
    // Mode 2 goes straight to the core session rather than through the facade's setter, and only
    // when a core session exists.
    if (auto session = streamingSession()) session->setAdaptiveQualityMode(2);
}

std::shared_ptr<RVCameraStreamingSession> RVCameraStreamingSession::self() {
    return std::static_pointer_cast<RVCameraStreamingSession>(shared_from_this());
}

std::shared_ptr<RVCameraStreamingSessionDelegate> RVCameraStreamingSession::delegate() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // A delegate that has been destroyed gives null here, and every tell and ask below then does
    // nothing.
    return delegate_.lock();
}

void RVCameraStreamingSession::setDelegate(const std::shared_ptr<RVCameraStreamingSessionDelegate>& delegate) {
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        delegate_ = delegate;
    }
    // A non-null delegate gets what it missed replayed through tellUntold, after the lock is
    // released, since the replay itself calls delegate().
    if (delegate) tellUntold();
}

uint64_t RVCameraStreamingSession::encodedSampleRateFor(const RVMicrophoneSource& microphone) const {
    const auto* pushed = microphone.destASBD();
    // The pushed format's rate is used when it is known and positive, otherwise 48000; a rate of
    // 44100.5 truncates to 44100.
    return pushed && pushed->mSampleRate > 0 ? static_cast<uint64_t>(pushed->mSampleRate)
                                             : kCameraFacadeFallbackSampleRate;
}

// ---- start with completions -----------------------------------------------------------------

void RVCameraStreamingSession::startCompleted(bool restart, std::optional<std::optional<platform::URL>> url,
                                              Completed completed) {
    Feedback feedback;
    // A null completion gives a null feedback; otherwise only the success code maps to true, and
    // every other code maps to false.
    if (completed) feedback = [completed](int code) { completed(code == RVStreamStartFeedbackSuccess); };
    startWrapped(restart, std::move(url), std::move(feedback));
}

void RVCameraStreamingSession::startWithCompleted(Completed completed) {
    startCompleted(false, std::nullopt, std::move(completed));
}

void RVCameraStreamingSession::restartWithCompleted(Completed completed) {
    startCompleted(true, std::nullopt, std::move(completed));
}

void RVCameraStreamingSession::startWithPushURLCompleted(std::optional<platform::URL> url, Completed completed) {
    // The outer optional lets startWrapped tell a supplied URL, even an empty one, apart from the
    // nullopt that the plain variants pass.
    startCompleted(false, std::optional<std::optional<platform::URL>>(std::move(url)), std::move(completed));
}

void RVCameraStreamingSession::restartWithPushURLCompleted(std::optional<platform::URL> url, Completed completed) {
    startCompleted(true, std::optional<std::optional<platform::URL>>(std::move(url)), std::move(completed));
}

bool RVCameraStreamingSession::isRunning() const {
    auto session = streamingSession();
    // False when there is no core session.
    return session && session->isRunning();
}

// ---- reloads and settings -------------------------------------------------------------------

void RVCameraStreamingSession::reloadVideoStreamingConfiguration(
    const std::optional<RVVideoStreamingConfiguration>& configuration) {
    RVLogDebug(kRVLogTagInterface, "reload:%s", configuration ? configuration->description().c_str() : "(null)");
    auto session = streamingSession();
    // A null configuration, a missing core session or an unchanged configuration leaves everything
    // as it is. The stored copy changes only after the core session has reloaded.
    if (!configuration || !session || session->videoStreamingConfiguration() == configuration) return;
    session->reloadVideoStreamingConfiguration(*configuration);
    // The lock covers only the field write, not the reload.
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    videoStreamingConfiguration_ = configuration;
}

void RVCameraStreamingSession::reloadVideoStreamingConfiguration(
    const std::optional<RVVideoStreamingConfiguration>& configuration,
    const std::optional<RVVideoCaptureConfiguration>& captureConfiguration) {
    RVLogDebug(kRVLogTagInterface, "reload:%s/%s", configuration ? configuration->description().c_str() : "(null)",
               captureConfiguration ? captureConfiguration->description().c_str() : "(null)");
    // The two halves are independent: a missing or unchanged streaming configuration still lets
    // the capture configuration reload below.
    if (auto session = streamingSession(); configuration && session &&
                                           session->videoStreamingConfiguration() != configuration) {
        session->reloadVideoStreamingConfiguration(*configuration);
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        videoStreamingConfiguration_ = configuration;
    }
    auto camera = cameraSource();
    // The same rule applies to the camera: it reloads only a given configuration that differs from
    // the camera's current one.
    if (!captureConfiguration || !camera || camera->videoCaptureConfiguration().isEqualToVideoCaptureConfiguration(*captureConfiguration)) return;
    camera->reloadVideoCaptureConfiguration(*captureConfiguration);
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    videoCaptureConfiguration_ = captureConfiguration;
}

uint64_t RVCameraStreamingSession::getAdaptiveQualityMode() const {
    auto session = streamingSession();
    // 0 when there is no core session.
    return session ? session->getAdaptiveQualityMode() : 0;
}

void RVCameraStreamingSession::setAdaptiveQualityMode(uint64_t mode) {
    // Without a core session the mode is dropped; nothing is stored here for later.
    if (auto session = streamingSession()) session->setAdaptiveQualityMode(mode);
}

void RVCameraStreamingSession::setVideoCaptureConfiguration(std::optional<RVVideoCaptureConfiguration> c) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // These setters only store the value under the lock; they do not reload the camera or the core
    // session.
    videoCaptureConfiguration_ = std::move(c);
}

void RVCameraStreamingSession::setAudioCaptureConfiguration(std::optional<RVAudioCaptureConfiguration> c) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    audioCaptureConfiguration_ = std::move(c);
}

void RVCameraStreamingSession::setVideoStreamingConfiguration(std::optional<RVVideoStreamingConfiguration> c) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    videoStreamingConfiguration_ = std::move(c);
}

void RVCameraStreamingSession::setAudioStreamingConfiguration(std::optional<RVAudioStreamingConfiguration> c) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    audioStreamingConfiguration_ = std::move(c);
}

platform::Size RVCameraStreamingSession::videoSize() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // Reads and writes of the size share the lock, so a reader never sees a size that setVideoSize
    // has only half written.
    return videoSize_;
}

void RVCameraStreamingSession::setVideoSize(platform::Size size) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    videoSize_ = size;
}

// ---- the application delegate -------------------------------------------------------------

void RVCameraStreamingSession::tellStreamState(uint64_t state) {
    // delegate() has already released fieldsMutex_, so the delegate may call back into the
    // session; self() hands it a strong pointer.
    if (auto d = delegate()) d->cameraStreamingSessionStreamStateDidChange(self(), state);
}

void RVCameraStreamingSession::tellDisconnect(const platform::ErrorPtr& error) {
    if (auto d = delegate()) d->cameraStreamingSessionDidDisconnectWithError(self(), error);
}

void RVCameraStreamingSession::tellStatus(const RVStreamStatus& status) {
    if (auto d = delegate()) d->cameraStreamingSessionStreamStatusDidUpdate(self(), status);
}

void RVCameraStreamingSession::tellCameraStatus(uint64_t status) {
    if (auto d = delegate()) d->cameraStreamingSessionDidGetCameraAuthorizationStatus(self(), status);
}

void RVCameraStreamingSession::tellMicrophoneStatus(uint64_t status) {
    if (auto d = delegate()) d->cameraStreamingSessionDidGetMicrophoneAuthorizationStatus(self(), status);
}

std::optional<platform::PixelBufferPtr> RVCameraStreamingSession::askRawFrame(const platform::PixelBufferPtr& pixelBuffer,
                                                                              const platform::SampleTimingInfo&) {
    auto d = delegate();
    if (!d) return std::nullopt;
    // Returns nothing when no delegate is set and the delegate's own answer otherwise; only a
    // non-empty answer is logged.
    auto r = d->cameraStreamingSessionCameraSourceDidGetPixelBuffer(self(), pixelBuffer);
    if (r) RVLogVerbose(kRVLogTagInterface, "delegate:cameraStreamingSession:cameraSourceDidGetPixelBuffer:");
    return r;
}

std::optional<platform::AudioBuffer> RVCameraStreamingSession::askAudioBuffer(const platform::AudioBuffer& buffer) {
    auto d = delegate();
    if (!d) return std::nullopt;
    // The same pattern as for pixel buffers, applied to microphone buffers.
    auto r = d->cameraStreamingSessionMicrophoneSourceDidGetAudioBuffer(self(), buffer);
    if (r) RVLogVerbose(kRVLogTagInterface, "delegate:cameraStreamingSession:microphoneSourceDidGetAudioBuffer:");
    return r;
}
