#pragma once
// RVMediaStreamingSession streams the camera and the microphone. It makes the camera source
// at once, asks for both permissions, starts the camera when it is granted, makes the
// microphone source when the microphone is granted (it captures only while streaming), and
// once both answers are in creates the core RVStreamingSession with the granted media.
//
//   RVStreamingEnv::initEnv();
//   auto s = RVMediaStreamingSession::create(videoCapture, audioCapture, video, audio, std::nullopt);
//   s->setDelegate(myDelegate);  // hears both answers, also those decided inside create()
//
//   // A start does nothing until both permission answers are in and the core session
//   // exists (a warning is logged). The delegate starts once, from the first authorization
//   // callback that finds the core session (both callbacks come on the delegate queue, one
//   // after the other, each once its answer has been handled):
//   struct MyDelegate : RVMediaStreamingSessionDelegate {
//       bool started = false;
//       void startOnce(const std::shared_ptr<RVMediaStreamingSession>& session) {
//           if (started || !session->streamingSession()) return;
//           started = true;
//           session->startStreamingWithPushURL(url, [](int code) { ... });  // 0 publishing
//       }
//       void mediaStreamingSessionDidGetCameraAuthorizationStatus(
//           const std::shared_ptr<RVMediaStreamingSession>& session, uint64_t) override { startOnce(session); }
//       void mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(
//           const std::shared_ptr<RVMediaStreamingSession>& session, uint64_t) override { startOnce(session); }
//   };
//
//   s->setBeautifyModeOn(true); s->setWaterMarkWithImage(png, {16, 16});
//   s->stopStreaming(); s->destroy();
//
// A granted microphone is encoded at 48000 Hz, the rate its buffers come at, whatever the
// audio streaming configuration asks. Feature use is counted in RVQosCollector.
// Callbacks: state, error and status on the core session's delegate queue (the facade's
// delegate queue, or the main queue); permission answers asynchronously on
// getRealDelegateQueue() (kept for the first delegate set when none is set yet); frame and
// audio hooks synchronously on the capture threads.
#include <tidecast/Export.h>
#include <tidecast/core/facade/RVCaptureStreamingFacade.h>

class RVMediaStreamingSession;

// Every method is optional; the hooks' nullopt means "not implemented".
struct TIDECAST_API RVMediaStreamingSessionDelegate {
    virtual ~RVMediaStreamingSessionDelegate() = default;
    virtual void mediaStreamingSessionStreamStateDidChange(const std::shared_ptr<RVMediaStreamingSession>& /*session*/,
                                                           uint64_t /*state*/) {}
    virtual void mediaStreamingSessionDidDisconnectWithError(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, const platform::ErrorPtr& /*error*/) {}
    virtual void mediaStreamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVMediaStreamingSession>& /*session*/,
                                                            const RVStreamStatus& /*status*/) {}
    virtual void mediaStreamingSessionDidGetCameraAuthorizationStatus(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, uint64_t /*status*/) {}
    virtual void mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, uint64_t /*status*/) {}
    // Each raw camera frame (BGRA): the buffer to go on with.
    virtual std::optional<platform::PixelBufferPtr> mediaStreamingSessionCameraSourceDidGetPixelBufferTimingInfo(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, const platform::PixelBufferPtr& /*pixelBuffer*/,
        const platform::SampleTimingInfo& /*timingInfo*/) {
        return std::nullopt;
    }
    // Asked only when the timing form above is not implemented.
    virtual std::optional<platform::PixelBufferPtr> mediaStreamingSessionCameraSourceDidGetPixelBuffer(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, const platform::PixelBufferPtr& /*pixelBuffer*/) {
        return std::nullopt;
    }
    // Each microphone buffer while connected: the buffer to push (its memory must stay valid
    // until the call returns; the samples are copied).
    virtual std::optional<platform::AudioBuffer> mediaStreamingSessionMicrophoneSourceDidGetAudioBuffer(
        const std::shared_ptr<RVMediaStreamingSession>& /*session*/, const platform::AudioBuffer& /*buffer*/) {
        return std::nullopt;
    }
};

class TIDECAST_API RVMediaStreamingSession : public RVCaptureStreamingFacade {
public:
    // Throws platform::Exception RVInvalidArgumentException when both capture configurations
    // are missing, and before RVStreamingEnv::initEnv().
    static std::shared_ptr<RVMediaStreamingSession> create(std::optional<RVVideoCaptureConfiguration> videoCapture,
                                                           std::optional<RVAudioCaptureConfiguration> audioCapture,
                                                           std::optional<RVVideoStreamingConfiguration> videoStreaming,
                                                           std::optional<RVAudioStreamingConfiguration> audioStreaming,
                                                           std::optional<RVStream> stream,
                                                           std::shared_ptr<ZMDnsManager> dns = nullptr,
                                                           std::shared_ptr<platform::gpu::Context> gpuContext = nullptr);

    std::shared_ptr<RVMediaStreamingSessionDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<RVMediaStreamingSessionDelegate>& delegate);  // held weakly

    bool isStreamingRunning() const;
    bool isQuicEnable() const;
    void setQuicEnable(bool enable);  // key "quicEnable"

    // Camera: overlays, still image, preview drawing.
    std::shared_ptr<platform::ui::View> overlaySuperView() const;
    platform::DispatchQueuePtr renderQueue() const;
    // The GPU preview's context; null without a GPU preview.
    platform::gpu::ContextPtr renderContext() const;
    void setPushImage(const platform::gpu::ImagePtr& image);
    void addOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void refreshOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void removeOverlayView(const std::shared_ptr<platform::ui::View>& view);
    void removeAllOverlayViews();

    // Core session: SEI texts and diagnosis.
    void pushSEIMessage(const std::optional<std::string>& message, int64_t repeat);
    // Keeps the handler and runs a diagnosis whose text goes to the handler kept at its end.
    void postDiagnosisWithCompletionHandler(RVStreamingSession::DiagnosisHandler handler);
    RVStreamingSession::DiagnosisHandler streamDiagnosisResultHandler() const;
    void setStreamDiagnosisResultHandler(RVStreamingSession::DiagnosisHandler handler);

protected:
    RVMediaStreamingSession();
    uint64_t encodedSampleRateFor(const RVMicrophoneSource& microphone) const override;
    void tellStreamState(uint64_t state) override;
    void tellDisconnect(const platform::ErrorPtr& error) override;
    void tellStatus(const RVStreamStatus& status) override;
    void tellCameraStatus(uint64_t status) override;
    void tellMicrophoneStatus(uint64_t status) override;
    std::optional<platform::PixelBufferPtr> askRawFrame(const platform::PixelBufferPtr& pixelBuffer,
                                                        const platform::SampleTimingInfo& timing) override;
    std::optional<platform::AudioBuffer> askAudioBuffer(const platform::AudioBuffer& buffer) override;
    bool hasDelegate() const override { return delegate() != nullptr; }

private:
    std::shared_ptr<RVMediaStreamingSession> self();

    mutable std::mutex delegateMutex_;
    std::weak_ptr<RVMediaStreamingSessionDelegate> delegate_;
    RVStreamingSession::DiagnosisHandler streamDiagnosisResultHandler_;
};
