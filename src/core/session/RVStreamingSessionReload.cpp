// What changes a session while it lives: new streaming configurations (from the application,
// the adaptive bitrate controller or the audio push path) and the adaptive switches.
#include "adapt/RVStreamDataCollector.h"
#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

namespace {


// The collector as the RTMP session sees it. The collector is shared by every session of the
// process and its observers are the adaptive quality managers, which register and leave on
// their own; so the RTMP session's release at a stop with destroy must not take them all
// away (adaptation would stop for good, in this session and in every other).
class RVAdaptationFeed : public RVStreamDataFeed {
public:
    explicit RVAdaptationFeed(std::shared_ptr<RVStreamDataCollector> collector) : collector_(std::move(collector)) {}

    void setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>& buffer) override {
        collector_->setSendingBuffer(buffer);
    }
    void start() override { collector_->start(); }
    void stop() override { collector_->stop(); }
    void destroy() override {}
    void updateIncomingDataSize(uint64_t bytes) override { collector_->updateIncomingDataSize(bytes); }
    void collectBufferSize(uint64_t itemCount) override { collector_->collectBufferSize(itemCount); }
    void updateVideoTagCount(uint64_t tagCount, uint64_t totalVideoSizeInBytes) override {
        collector_->updateVideoTagCount(tagCount, totalVideoSizeInBytes);
    }
    void updateAudioTagCount(uint64_t tagCount, uint64_t totalAudioSizeInBytes) override {
        collector_->updateAudioTagCount(tagCount, totalAudioSizeInBytes);
    }
    void collectSentBytesCount(uint64_t bytes) override { collector_->collectSentBytesCount(bytes); }
    void updateTcpSendTimeWithInterval(double milliseconds) override {
        collector_->updateTcpSendTimeWithInterval(milliseconds);
    }

private:
    const std::shared_ptr<RVStreamDataCollector> collector_;
};

}  // namespace

std::shared_ptr<RVStreamDataFeed> RVStreamingSession::adaptationFeed() const {
    return std::make_shared<RVAdaptationFeed>(adaptiveQualityManager_->collector());
}

// ---- configuration reloads -----------------------------------------------------------------------

void RVStreamingSession::reloadVideoStreamingConfiguration(const RVVideoStreamingConfiguration& configuration) {
    RVLogDebug(kRVLogTagStreaming, "reload config");
    bool sameSize = false;
    bool bitrateOnly = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (video_ && *video_ == configuration) return;
        sameSize = video_ && video_->videoSize() == configuration.videoSize();
        if (video_) {
            auto onlyRate = *video_;
            onlyRate.setAverageVideoBitRate(configuration.averageVideoBitRate());
            bitrateOnly = onlyRate == configuration;
        }
        video_ = configuration;
    }
    // The connection's bound on unsent bytes follows the rate (a lowered rate must not leave
    // seconds of stream in the kernel, beyond the sending buffer's drops).
    if (const auto rtmp = rtmpSession()) rtmp->setVideoBitRate(configuration.averageVideoBitRate());
    statisticConfigurationChanged();
    if (sameSize) {
        auto self = shared_from_this();
        // A new bitrate alone goes to the running encoder, which steers its rate without a new
        // key frame or parameter sets (the adaptive bitrate controller's path); anything else,
        // or an encoder that cannot, rebuilds the encoder between frames, running or not.
        sessionQueue_->async([self, bitrateOnly, rate = configuration.averageVideoBitRate()] {
            const auto encoder = self->h264Encoder();
            if (bitrateOnly && encoder && encoder->changeAverageBitRate(rate)) return;
            self->setupH264EncoderAndPacketizer();
        });
        return;
    }
    // A new size: a running stream starts again; a stopped one takes it at its next start.
    restartIfRunning(nullptr);
}

void RVStreamingSession::reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {
    RVLogDebug(kRVLogTagStreaming, "reload config");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (audio_ && *audio_ == configuration) return;
        audio_ = configuration;
    }
    statisticConfigurationChanged();
    restartIfRunning(platform::Error::make(kReconnectErrorDomain, kReconnectErrorCode, kAudioReloadRestartDescription));
}

void RVStreamingSession::restartIfRunning(const platform::ErrorPtr& failure) {
    auto self = shared_from_this();
    sessionQueue_->async([self, failure] {
        if (!self->isRunning_) return;
        // A restart that fails is handled as a lost connection, with `failure` as its error,
        // unless the application stopped meanwhile; the stream stays at the URL of the last
        // start.
        bool fromRecord = false;
        auto url = self->urlForRestart(&fromRecord);
        const uint64_t generation = self->requestStop(false);
        std::weak_ptr<RVStreamingSession> weak = self;
        Feedback restarted = [weak, failure, generation](int code) {
            auto s = weak.lock();
            if (!s || code == RVStreamStartFeedbackSuccess) return;
            s->reportDisconnection(failure, generation);
        };
        self->queueStart(std::move(url), std::move(restarted), fromRecord, generation);
    });
}

std::optional<uint64_t> RVStreamingSession::videoStreamingAverageBitRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!video_) return std::nullopt;
    return video_->averageVideoBitRate();
}

void RVStreamingSession::reloadVideoStreamingAverageBitRate(uint64_t averageVideoBitRate) {
    auto configuration = videoStreamingConfiguration();
    if (!configuration) return;
    configuration->setAverageVideoBitRate(averageVideoBitRate);
    reloadVideoStreamingConfiguration(*configuration);
}

// ---- adaptation switches --------------------------------------------------------------------------

void RVStreamingSession::enableAdaptiveBitrateControlWithMaxVideoBitRate(uint64_t maxBitRate, uint64_t minBitRate) {
    if (maxBitRate == 0) throw platform::Exception(RVInvalidArgumentException, "max/min video bitrate is invalid.");
    if (minBitRate > maxBitRate) {
        throw platform::Exception(RVInvalidArgumentException,
                                  "max video bitrate should be greater than min video bitrate.");
    }
    adaptiveQualityManager_->setMaxVideoBitrate(maxBitRate);
    adaptiveQualityManager_->setMinVideoBitrate(minBitRate);
    adaptiveQualityManager_->setBitrateControllerEnable(true);
    RVLogInfo(kRVLogTagStreaming, "adaptive bitrate enabled, max: %lu, min: %lu", static_cast<unsigned long>(maxBitRate),
              static_cast<unsigned long>(minBitRate));
}

void RVStreamingSession::enableAdaptiveBitrateControlWithMinVideoBitRate(uint64_t minBitRate) {
    const auto maxBitRate = videoStreamingAverageBitRate();
    if (!maxBitRate) {
        RVLogError(kRVLogTagStreaming, "Can not set adaptive bitrate enable becase videoStreamingConfiguration is nil!");
        return;
    }
    enableAdaptiveBitrateControlWithMaxVideoBitRate(*maxBitRate, minBitRate);
}

void RVStreamingSession::disableAdaptiveBitrateControl() {
    adaptiveQualityManager_->setBitrateControllerEnable(false);
    RVLogInfo(kRVLogTagStreaming, "adaptive bitrate disabled");
}

void RVStreamingSession::setAdaptiveQualityMode(uint64_t mode) { adaptiveQualityManager_->setMode(mode); }

uint64_t RVStreamingSession::getAdaptiveQualityMode() const { return adaptiveQualityManager_->mode(); }

void RVStreamingSession::setDynamicFrameEnable(bool enable) {
    const auto video = videoStreamingConfiguration();
    if (!video) {
        RVLogError(kRVLogTagStreaming, "Can not set dynamic frame enable becase videoStreamingConfiguration is nil!");
        return;
    }
    dynamicFrameEnable(enable, video->expectedSourceVideoFrameRate());
}

void RVStreamingSession::dynamicFrameEnable(bool enable, uint64_t expectedVideoCaptureFPS) {
    if (expectedVideoCaptureFPS == 0) {
        throw platform::Exception(RVInvalidArgumentException, "Expected video capture FPS should be greater than 0.");
    }
    adaptiveQualityManager_->fpsControllerEnable(enable, expectedVideoCaptureFPS);
}

bool RVStreamingSession::isDynamicFrameEnable() const { return adaptiveQualityManager_->isFPSControllerEnabled(); }
