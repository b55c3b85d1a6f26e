#pragma once
// RVCameraStreamingSession: the older capture-and-stream object, of the same shape as
// RVMediaStreamingSession (same permission flow, forwarding and notifications; an application
// starts it as RVMediaStreamingSession.h shows, once, from the first authorization callback
// that finds the core session). It differs:
//  - no DNS manager and no feature-usage counting; the camera's output format stays the
//    camera source's own;
//  - a granted microphone is encoded at the rate of the buffers it pushes (the microphone's
//    output format, 48000 Hz), so the core session never has to reload its audio settings;
//  - at the end of creation, when the core session already exists: automatic reconnection,
//    adaptive bitrate and dynamic frame rate off, adaptive quality mode 2;
//  - start and restart also with boolean completions, a capture-configuration reload, the
//    adaptive quality mode, and a few plain stored properties;
//  - a disconnection stops the microphone (the next successful start starts it again);
//  - no QUIC switch, overlays, still image, SEI texts or diagnosis.
#include <tidecast/Export.h>
#include <tidecast/core/facade/RVCaptureStreamingFacade.h>
#include <tidecast/platform/media/Geometry.h>

class RVCameraStreamingSession;

struct TIDECAST_API RVCameraStreamingSessionDelegate {
    virtual ~RVCameraStreamingSessionDelegate() = default;
    virtual void cameraStreamingSessionStreamStateDidChange(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, uint64_t /*state*/) {}
    virtual void cameraStreamingSessionDidDisconnectWithError(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, const platform::ErrorPtr& /*error*/) {}
    virtual void cameraStreamingSessionStreamStatusDidUpdate(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, const RVStreamStatus& /*status*/) {}
    virtual void cameraStreamingSessionDidGetCameraAuthorizationStatus(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, uint64_t /*status*/) {}
    virtual void cameraStreamingSessionDidGetMicrophoneAuthorizationStatus(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, uint64_t /*status*/) {}
    // Each raw camera frame: the buffer to go on with (nullopt: not implemented).
    virtual std::optional<platform::PixelBufferPtr> cameraStreamingSessionCameraSourceDidGetPixelBuffer(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, const platform::PixelBufferPtr& /*pixelBuffer*/) {
        return std::nullopt;
    }
    virtual std::optional<platform::AudioBuffer> cameraStreamingSessionMicrophoneSourceDidGetAudioBuffer(
        const std::shared_ptr<RVCameraStreamingSession>& /*session*/, const platform::AudioBuffer& /*buffer*/) {
        return std::nullopt;
    }
};

class TIDECAST_API RVCameraStreamingSession : public RVCaptureStreamingFacade {
public:
    static std::shared_ptr<RVCameraStreamingSession> create(std::optional<RVVideoCaptureConfiguration> videoCapture,
                                                            std::optional<RVAudioCaptureConfiguration> audioCapture,
                                                            std::optional<RVVideoStreamingConfiguration> videoStreaming,
                                                            std::optional<RVAudioStreamingConfiguration> audioStreaming,
                                                            std::optional<RVStream> stream,
                                                            std::shared_ptr<platform::gpu::Context> gpuContext = nullptr);
    // The capture configuration's orientation is set to `videoOrientation` first.
    static std::shared_ptr<RVCameraStreamingSession> createWithVideoOrientation(
        std::optional<RVVideoCaptureConfiguration> videoCapture, std::optional<RVAudioCaptureConfiguration> audioCapture,
        std::optional<RVVideoStreamingConfiguration> videoStreaming,
        std::optional<RVAudioStreamingConfiguration> audioStreaming, std::optional<RVStream> stream,
        int64_t videoOrientation);

    std::shared_ptr<RVCameraStreamingSessionDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<RVCameraStreamingSessionDelegate>& delegate);  // held weakly

    // Start, restart and stop.
    void startWithFeedback(Feedback feedback) { startStreamingWithFeedback(std::move(feedback)); }
    void startWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
        startStreamingWithPushURL(std::move(url), std::move(feedback));
    }
    void restartWithFeedback(Feedback feedback) { restartStreamingWithFeedback(std::move(feedback)); }
    void restartWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
        restartStreamingWithPushURL(std::move(url), std::move(feedback));
    }
    // True exactly for feedback 0.
    void startWithCompleted(Completed completed);
    void restartWithCompleted(Completed completed);
    void startWithPushURLCompleted(std::optional<platform::URL> url, Completed completed);
    void restartWithPushURLCompleted(std::optional<platform::URL> url, Completed completed);
    void stop() { stopStreaming(); }
    bool isRunning() const;

    // Reloads (a copy is kept in the stored configuration fields).
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration);
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration,
                                           const std::optional<RVVideoCaptureConfiguration>& captureConfiguration);

    uint64_t getAdaptiveQualityMode() const;
    void setAdaptiveQualityMode(uint64_t mode);

    // Stored only: the getters of the base read the live values of the sources and the core
    // session; these setters change nothing that streams.
    void setVideoCaptureConfiguration(std::optional<RVVideoCaptureConfiguration> c);
    void setAudioCaptureConfiguration(std::optional<RVAudioCaptureConfiguration> c);
    void setVideoStreamingConfiguration(std::optional<RVVideoStreamingConfiguration> c);
    void setAudioStreamingConfiguration(std::optional<RVAudioStreamingConfiguration> c);
    double lowThreshold() const { return lowThreshold_.load(); }
    void setLowThreshold(double v) { lowThreshold_ = v; }
    double highThreshold() const { return highThreshold_.load(); }
    void setHighThreshold(double v) { highThreshold_ = v; }
    double maxDuration() const { return maxDuration_.load(); }
    void setMaxDuration(double v) { maxDuration_ = v; }
    double currentDuration() const { return 0; }
    platform::Size videoSize() const;
    void setVideoSize(platform::Size size);

protected:
    RVCameraStreamingSession();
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
    std::shared_ptr<RVCameraStreamingSession> self();
    void finishCreation();
    void startCompleted(bool restart, std::optional<std::optional<platform::URL>> url, Completed completed);

    mutable std::mutex fieldsMutex_;
    std::weak_ptr<RVCameraStreamingSessionDelegate> delegate_;
    std::optional<RVVideoCaptureConfiguration> videoCaptureConfiguration_;
    std::optional<RVAudioCaptureConfiguration> audioCaptureConfiguration_;
    std::optional<RVVideoStreamingConfiguration> videoStreamingConfiguration_;
    std::optional<RVAudioStreamingConfiguration> audioStreamingConfiguration_;
    platform::Size videoSize_;
    std::atomic<double> lowThreshold_{0};
    std::atomic<double> highThreshold_{0};
    std::atomic<double> maxDuration_{0};
};
