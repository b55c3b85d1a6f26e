// How pictures and PCM reach a running session: the gates run on the caller's thread, the
// encoding on the session queue (video) or the audio queue (audio). Every refusal answers NO
// on the caller's thread and leaves nothing behind; refusals are logged, never raised.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/session/RVStreamingSession.h"
#include "core/support/RVDispatch.h"
#include "core/support/RVLogTags.h"
#include "core/support/RVUptime.h"
#include "encode/RVStreamingQualities.h"
#include "platform/runtime/Log.h"

namespace {

constexpr const char* kTag = kRVLogTagStreaming;

void done(const RVStreamingSession::PushCompletion& completion, bool taken) {
    if (completion) completion(taken);
}

}  // namespace

void RVStreamingSession::pushPixelBuffer(const platform::PixelBufferPtr& pixelBuffer, PushCompletion completion) {
    RVLogVerbose(kTag, "push video");
    if (pixelBuffer) statisticAddVideo(pixelBuffer);

    const uint64_t state = streamState_.load();
    if (state != RVStreamStateConnected) {
        RVLogVerbose(kTag, "cannot push pixelbuffer when stream state is: %d", static_cast<int>(state));
        done(completion, false);
        return;
    }
    // One frame in flight: of two pushes at the same moment only one gets through.
    bool idle = false;
    if (!pixelBufferPushing_.compare_exchange_strong(idle, true)) {
        RVLogWarn(kTag, "cannot push pixelbuffer since last pixelbuffer is still on going");
        done(completion, false);
        return;
    }
    if (!pixelBuffer) {
        pixelBufferPushing_ = false;
        done(completion, false);
        return;
    }
    // Asked only for frames that passed the gates above: a NO counts as an accepted frame.
    if (adaptiveQualityManager_->fpsControllerNeedDropFrame()) {
        pixelBufferPushing_ = false;
        statisticDropVideoSource(1);
        RVLogDebug(kTag, "will not push pixelbuffer since it needs to be dropped.");
        done(completion, false);
        return;
    }

    const auto timestamp = static_cast<uint32_t>(getUptimeInMilliseconds() - timeBase_);
    // Not copied: held and locked read-only until the encoder returns.
    pixelBuffer->lockBaseAddress(platform::PixelBuffer::kLockReadOnly);
    auto self = shared_from_this();
    sessionQueue_->async([self, pixelBuffer, timestamp, completion = std::move(completion)] {
        // The frame is released and the next one let in whatever the encoder or the
        // completion does (an exception included).
        struct Release {
            RVStreamingSession& session;
            platform::PixelBuffer& buffer;
            ~Release() {
                buffer.unlockBaseAddress(platform::PixelBuffer::kLockReadOnly);
                session.pixelBufferPushing_ = false;
            }
        } release{*self, *pixelBuffer};
        RVLogVerbose(kTag, "encoder a frame");
        // A session without video has no encoder: the frame still counts as taken.
        if (const auto encoder = self->h264Encoder()) encoder->pushBuffer(pixelBuffer, RVMetaData(timestamp, timestamp));
        done(completion, true);
    });
}

void RVStreamingSession::pushAudioBuffer(const platform::AudioBuffer& buffer,
                                         const platform::AudioStreamBasicDescription& asbd, PushCompletion completion) {
    const auto timestamp = static_cast<uint32_t>(getUptimeInMilliseconds() - timeBase_);
    pushAudioBuffer(buffer, asbd, RVMetaData(timestamp, timestamp), kRVAudioChannelDefault, std::move(completion));
}

void RVStreamingSession::pushAudioBuffer(const platform::AudioBuffer& buffer,
                                         const platform::AudioStreamBasicDescription& asbd, const RVMetaData& metaData,
                                         const std::string& channelID, PushCompletion completion) {
    RVLogVerbose(kTag, "push audio");
    const uint64_t state = streamState_.load();
    // A format without a sample rate is no format.
    if (!(asbd.mSampleRate > 0) || !std::isfinite(asbd.mSampleRate) || state != RVStreamStateConnected) {
        RVLogVerbose(kTag, "cannot push audio buffer when stream state is: %d", static_cast<int>(state));
        done(completion, false);
        return;
    }
    const auto audio = audioStreamingConfiguration();
    const bool registered =
        audio && std::find(audio->inputAudioChannelDescriptions().begin(), audio->inputAudioChannelDescriptions().end(),
                           channelID) != audio->inputAudioChannelDescriptions().end();
    if (!registered) {
        RVLogWarn(kTag, "will not push audio buffer since channel [%s] is not registerred.", channelID);
        done(completion, false);
        return;
    }
    if (buffer.mData) statisticAddAudio(buffer);

    const auto encoder = aacEncoder();
    if (encoder) {
        try {
            encoder->reloadSourceASDB(asbd);
        } catch (const platform::Exception& e) {
            RVLogWarn(kTag, "will not push audio buffer: %s", e.reason());
            done(completion, false);
            return;
        }
    }
    // Another rate: the configuration follows the source (snapped to a supported rate); an
    // equal configuration reloads nothing, so this happens once per source rate.
    const double rate = std::min(asbd.mSampleRate, 1e9);
    if (static_cast<uint64_t>(rate) != audio->encodedAudioSampleRate()) {
        auto reloaded = *audio;
        reloaded.setEncodedAudioSampleRate(static_cast<uint64_t>(rate));
        reloadAudioStreamingConfiguration(reloaded);
    }

    // The caller may reuse its buffer as soon as this returns.
    std::vector<uint8_t> samples;
    if (buffer.mData && buffer.mDataByteSize) {
        const auto* bytes = static_cast<const uint8_t*>(buffer.mData);
        samples.assign(bytes, bytes + buffer.mDataByteSize);
    }
    const uint32_t channels = buffer.mNumberChannels;
    RVDispatchAsync(audioQueue_, audioHandleQueueKey(),
                    [encoder, samples = std::move(samples), channels, asbd, metaData, channelID,
                     completion = std::move(completion)]() mutable {
                        if (encoder) {
                            try {
                                encoder->pushBuffer(platform::AudioBuffer{channels, static_cast<uint32_t>(samples.size()),
                                                                          samples.empty() ? nullptr : samples.data()},
                                                    asbd, metaData, channelID);
                            } catch (const std::exception& e) {
                                // The encoder's own failure: the buffer was handed over.
                                RVLogWarn(kTag, "audio encoder failed: %s", e.what());
                            }
                        }
                        done(completion, true);
                    });
}
