// What changes a session while it lives: new streaming configurations (from the application,
// the adaptive bitrate controller or the audio push path), the adaptive switches, and what
// follows a lost connection.
#include "core/session/RVStreamingSession.h"
#include "core/support/RVLogTags.h"
#include "platform/runtime/Log.h"

namespace {

constexpr const char* kTag = kRVLogTagStreaming;
constexpr const char* kReconnectErrorDomain = "rova.error.reconnect";
constexpr long kReconnectErrorCode = -1400;

}  // namespace

// ---- configuration reloads -----------------------------------------------------------------------

void RVStreamingSession::reloadVideoStreamingConfiguration(const RVVideoStreamingConfiguration& configuration) {
    RVLogDebug(kTag, "reload config");
    bool sameSize = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (video_ && *video_ == configuration) return;
        sameSize = video_ && video_->videoSize() == configuration.videoSize();
        video_ = configuration;
    }
    statisticConfigurationChanged();
    if (sameSize) {
        auto self = shared_from_this();
        // A new bitrate: the encoder is rebuilt, between frames, running or not.
        sessionQueue_->async([self] { self->setupH264EncoderAndPacketizer(); });
        return;
    }
    // A new size: a running stream starts again; a stopped one takes it at its next start.
    restartIfRunning(nullptr);
}

void RVStreamingSession::reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {
    RVLogDebug(kTag, "reload config");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (audio_ && *audio_ == configuration) return;
        audio_ = configuration;
    }
    statisticConfigurationChanged();
    restartIfRunning(platform::Error::make(kReconnectErrorDomain, kReconnectErrorCode));
}

void RVStreamingSession::restartIfRunning(const platform::ErrorPtr& failure) {
    auto self = shared_from_this();
    sessionQueue_->async([self, failure] {
        if (!self->isRunning_) return;
        self->stop();
        // A restart that fails is handled as a lost connection, with `failure` as its error.
        std::weak_ptr<RVStreamingSession> weak = self;
        self->startWithFeedback([weak, failure](int code) {
            auto s = weak.lock();
            if (!s || code == RVStreamStartFeedbackSuccess) return;
            s->rtmpSessionDidDisconnectWithError(s->rtmpSession(), failure);
        });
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
    RVLogInfo(kTag, "adaptive bitrate enabled, max: %lu, min: %lu", static_cast<unsigned long>(maxBitRate),
              static_cast<unsigned long>(minBitRate));
}

void RVStreamingSession::enableAdaptiveBitrateControlWithMinVideoBitRate(uint64_t minBitRate) {
    const auto maxBitRate = videoStreamingAverageBitRate();
    if (!maxBitRate) {
        RVLogError(kTag, "Can not set adaptive bitrate enable becase videoStreamingConfiguration is nil!");
        return;
    }
    enableAdaptiveBitrateControlWithMaxVideoBitRate(*maxBitRate, minBitRate);
}

void RVStreamingSession::disableAdaptiveBitrateControl() {
    adaptiveQualityManager_->setBitrateControllerEnable(false);
    RVLogInfo(kTag, "adaptive bitrate disabled");
}

void RVStreamingSession::setAdaptiveQualityMode(uint64_t mode) { adaptiveQualityManager_->setMode(mode); }

uint64_t RVStreamingSession::getAdaptiveQualityMode() const { return adaptiveQualityManager_->mode(); }

void RVStreamingSession::setDynamicFrameEnable(bool enable) {
    const auto video = videoStreamingConfiguration();
    if (!video) {
        RVLogError(kTag, "Can not set dynamic frame enable becase videoStreamingConfiguration is nil!");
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

// ---- after a lost connection ------------------------------------------------------------------------

void RVStreamingSession::setupAutoReconnectStrategy() { RVLogDebug(kTag, "setup audo reconnect strategy"); }

// Automatic reconnection is not part of this session yet: a lost connection ends the stream
// with its error, as it does with reconnection off.
void RVStreamingSession::startAutoReconnectProcess(const platform::ErrorPtr& error) {
    RVLogDebug(kTag, "begin auto reconnect");
    auto self = shared_from_this();
    sessionQueue_->async([self, error] { self->shutdownStreamWithError(error); });
}

void RVStreamingSession::cancelReconnection() {}
