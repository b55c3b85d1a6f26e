/*
 * Implements the media streaming facade on top of RVCaptureStreamingFacade. It passes the base's
 * events to an application delegate that is held weakly behind delegateMutex_, and it forwards
 * queries and commands to the streaming session and camera source that the base exposes. A missing
 * session, camera or delegate makes a forward do nothing or answer null, false or nullopt. Objects
 * are built through create, because self() depends on shared_from_this, and setUp runs only once a
 * shared_ptr owns the object. The diagnosis handler shares the delegate mutex and is read when a
 * result arrives, not when the request is posted.
 */
#include <tidecast/core/facade/RVMediaStreamingSession.h>
#include "core/facade/RVCaptureStreamingFacadeInternal.h"

#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

namespace {
// The rate every microphone buffer arrives at.
constexpr uint64_t kMediaFacadeEncodedSampleRate = 48000;
}  // namespace

// The base is given a default Traits. create is what pairs this constructor with setUp.
RVMediaStreamingSession::RVMediaStreamingSession() : RVCaptureStreamingFacade(Traits{}) {}

std::shared_ptr<RVMediaStreamingSession> RVMediaStreamingSession::create(
    std::optional<RVVideoCaptureConfiguration> videoCapture, std::optional<RVAudioCaptureConfiguration> audioCapture,
    std::optional<RVVideoStreamingConfiguration> videoStreaming,
    std::optional<RVAudioStreamingConfiguration> audioStreaming, std::optional<RVStream> stream,
    std::shared_ptr<ZMDnsManager> dns, std::shared_ptr<platform::gpu::Context> gpuContext) {
    // The shared_ptr takes ownership before setUp runs, so anything reached from setUp that uses
    // shared_from_this finds an owner.
    std::shared_ptr<RVMediaStreamingSession> session(new RVMediaStreamingSession());
    session->setUp(std::move(videoCapture), std::move(audioCapture), std::move(videoStreaming),
                   std::move(audioStreaming), std::move(stream), std::move(dns), std::move(gpuContext));
    return session;
}

// Downcasts the base's shared_from_this. Since C++17 this throws std::bad_weak_ptr if no
// shared_ptr owns the object.
std::shared_ptr<RVMediaStreamingSession> RVMediaStreamingSession::self() {
    return std::static_pointer_cast<RVMediaStreamingSession>(shared_from_this());
}

std::shared_ptr<RVMediaStreamingSessionDelegate> RVMediaStreamingSession::delegate() const {
    // Promotes the weak delegate under the mutex. Each caller then holds a strong reference for
    // the whole callback, even if setDelegate replaces or releases the delegate meanwhile. The
    // result is null when no delegate is set or it has expired.
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_.lock();
}

void RVMediaStreamingSession::setDelegate(const std::shared_ptr<RVMediaStreamingSessionDelegate>& delegate) {
    {
        std::lock_guard<std::mutex> lock(delegateMutex_);
        delegate_ = delegate;
    }
    // The lock is released before tellUntold, so that call runs without delegateMutex_ held.
    // Passing null only clears the slot and skips tellUntold.
    if (delegate) tellUntold();
}

uint64_t RVMediaStreamingSession::encodedSampleRateFor(const RVMicrophoneSource&) const {
    // Every microphone gets 48000; the source argument is ignored.
    return kMediaFacadeEncodedSampleRate;
}

// ---- the application delegate -------------------------------------------------------------

void RVMediaStreamingSession::tellStreamState(uint64_t state) {
    // Each tell method takes a fresh strong delegate and passes self(). With no delegate the event
    // is dropped here.
    if (auto d = delegate()) d->mediaStreamingSessionStreamStateDidChange(self(), state);
}

void RVMediaStreamingSession::tellDisconnect(const platform::ErrorPtr& error) {
    if (auto d = delegate()) d->mediaStreamingSessionDidDisconnectWithError(self(), error);
}

void RVMediaStreamingSession::tellStatus(const RVStreamStatus& status) {
    if (auto d = delegate()) d->mediaStreamingSessionStreamStatusDidUpdate(self(), status);
}

void RVMediaStreamingSession::tellCameraStatus(uint64_t status) {
    if (auto d = delegate()) d->mediaStreamingSessionDidGetCameraAuthorizationStatus(self(), status);
}

void RVMediaStreamingSession::tellMicrophoneStatus(uint64_t status) {
    if (auto d = delegate()) d->mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(self(), status);
}

std::optional<platform::PixelBufferPtr> RVMediaStreamingSession::askRawFrame(const platform::PixelBufferPtr& pixelBuffer,
                                                                             const platform::SampleTimingInfo& timing) {
    // Prefers the timing-aware callback. The plain callback is asked only when the first returns
    // nothing, and nullopt comes back when neither answers or no delegate is set.
    auto d = delegate();
    if (!d) return std::nullopt;
    if (auto r = d->mediaStreamingSessionCameraSourceDidGetPixelBufferTimingInfo(self(), pixelBuffer, timing)) {
        RVLogVerbose(kRVLogTagInterface, "delegate:mediaStreamingSession:cameraSourceDidGetPixelBuffer:timingInfo:");
        return r;
    }
    if (auto r = d->mediaStreamingSessionCameraSourceDidGetPixelBuffer(self(), pixelBuffer)) {
        RVLogVerbose(kRVLogTagInterface, "delegate:mediaStreamingSession:cameraSourceDidGetPixelBuffer:");
        return r;
    }
    return std::nullopt;
}

std::optional<platform::AudioBuffer> RVMediaStreamingSession::askAudioBuffer(const platform::AudioBuffer& buffer) {
    auto d = delegate();
    if (!d) return std::nullopt;
    // There is a single callback here, and the log line is written only when the delegate returned
    // a buffer.
    auto r = d->mediaStreamingSessionMicrophoneSourceDidGetAudioBuffer(self(), buffer);
    if (r) RVLogVerbose(kRVLogTagInterface, "delegate:mediaStreamingSession:microphoneSourceDidGetAudioBuffer:");
    return r;
}

// ---- what only this facade forwards ---------------------------------------------------------

bool RVMediaStreamingSession::isStreamingRunning() const {
    auto session = streamingSession();
    // Returns false both when no streaming session exists yet and when it exists but isn't
    // running.
    return session && session->isRunning();
}

bool RVMediaStreamingSession::isQuicEnable() const {
    auto session = streamingSession();
    return session && session->isQuicEnable();
}

void RVMediaStreamingSession::setQuicEnable(bool enable) {
    // The setter runs inside changing under the name quicEnable. Without a streaming session the
    // value is kept nowhere in this class, so isQuicEnable still answers false afterwards.
    changing("quicEnable", [&] {
        if (auto session = streamingSession()) session->setQuicEnable(enable);
    });
}

std::shared_ptr<platform::ui::View> RVMediaStreamingSession::overlaySuperView() const {
    auto camera = cameraSource();
    // Null when there is no camera source or the camera has no overlay superview. The log records
    // only whether a view came back.
    auto view = camera ? camera->overlaySuperView() : nullptr;
    RVLogDebug(kRVLogTagInterface, "get overlaySuperView: %s", view ? "view" : "(null)");
    return view;
}

platform::DispatchQueuePtr RVMediaStreamingSession::renderQueue() const {
    auto camera = cameraSource();
    return camera ? camera->renderQueue() : nullptr;
}

platform::gpu::ContextPtr RVMediaStreamingSession::renderContext() const {
    auto camera = cameraSource();
    if (!camera) return nullptr;
    // Only a GL preview yields a context. Any other preview type, or no camera at all, gives null.
    auto gl = std::dynamic_pointer_cast<RVGLKView>(camera->previewView());
    return gl ? gl->context() : nullptr;
}

void RVMediaStreamingSession::setPushImage(const platform::gpu::ImagePtr& image) {
    RVLogDebug(kRVLogTagInterface, "set push image: %s", image ? "image" : "(null)");
    // The counter goes up even without a camera source, so it counts calls rather than images
    // applied. A null image is forwarded as is.
    count(RVQosCounter::pushImage);
    if (auto camera = cameraSource()) camera->setPushImage(image);
}

void RVMediaStreamingSession::addOverlayView(const std::shared_ptr<platform::ui::View>& view) {
    RVLogDebug(kRVLogTagInterface, "add overlay view: %s", view ? "view" : "(null)");
    // Overlay calls do nothing without a camera source. Null views are logged and still forwarded.
    if (auto camera = cameraSource()) camera->addOverlayView(view);
}

void RVMediaStreamingSession::refreshOverlayView(const std::shared_ptr<platform::ui::View>& view) {
    RVLogDebug(kRVLogTagInterface, "refresh overlay view: %s", view ? "view" : "(null)");
    if (auto camera = cameraSource()) camera->refreshOverlayView(view);
}

void RVMediaStreamingSession::removeOverlayView(const std::shared_ptr<platform::ui::View>& view) {
    RVLogDebug(kRVLogTagInterface, "remove overlay view: %s", view ? "view" : "(null)");
    if (auto camera = cameraSource()) camera->removeOverlayView(view);
}

void RVMediaStreamingSession::removeAllOverlayViews() {
    RVLogDebug(kRVLogTagInterface, "remove all overlay views");
    if (auto camera = cameraSource()) camera->removeAllOverlayViews();
}

void RVMediaStreamingSession::pushSEIMessage(const std::optional<std::string>& message, int64_t repeat) {
    // message and repeat pass through unchanged. Without a streaming session the message is
    // dropped.
    if (auto session = streamingSession()) session->pushSEIMessage(message, repeat);
}

void RVMediaStreamingSession::postDiagnosisWithCompletionHandler(RVStreamingSession::DiagnosisHandler handler) {
    // The handler is stored before the session check, so it is kept even when no post happens. A
    // later call replaces it, and a pending result goes to whichever handler is stored when that
    // result arrives.
    setStreamDiagnosisResultHandler(std::move(handler));
    auto session = streamingSession();
    if (!session) return;
    // The completion holds the facade weakly, so a pending diagnosis doesn't keep it alive. If the
    // facade is gone, the result is discarded.
    std::weak_ptr<RVMediaStreamingSession> weak = self();
    session->postDiagnosisWithCompletionHandler([weak](const std::string& result) {
        auto me = weak.lock();
        if (!me) return;
        // The handler kept when the result comes; none kept drops it.
        if (auto kept = me->streamDiagnosisResultHandler()) kept(result);
    });
}

RVStreamingSession::DiagnosisHandler RVMediaStreamingSession::streamDiagnosisResultHandler() const {
    // Returns a copy under the lock, so the caller invokes the handler without holding
    // delegateMutex_.
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return streamDiagnosisResultHandler_;
}

void RVMediaStreamingSession::setStreamDiagnosisResultHandler(RVStreamingSession::DiagnosisHandler handler) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    streamDiagnosisResultHandler_ = std::move(handler);
}
