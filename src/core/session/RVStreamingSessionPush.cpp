// How pictures and PCM reach a running session: the gates run on the caller's thread, the
// encoding on the session queue (video) or the audio queue (audio). Every refusal answers NO
// on the thread where it happens and leaves nothing behind; refusals are logged, never raised.
#include <algorithm>
#include <cstring>
#include <vector>

#include <tidecast/core/session/RVStreamingSession.h>
#include "platform/media/I420Converter.h"
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/RVUptime.h"
#include "platform/media/AudioConverter.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/platform/media/AudioFormat.h>
#include "platform/runtime/Log.h"
#include "publish/RVVersionInfo.h"

namespace {


void done(const RVStreamingSession::PushCompletion& completion, bool taken) {
    if (completion) completion(taken);
}

// Milliseconds since the session's time base, wrapping at 2^32: video and audio share it.
uint32_t mediaTimestamp(uint64_t timeBase) { return static_cast<uint32_t>(getUptimeInMilliseconds() - timeBase); }

// Several buffers are non-interleaved channels: pushing each as if it held the whole format
// would garble the audio, so they are refused.
void refuseBufferCount(size_t count, const RVStreamingSession::PushCompletion& completion) {
    RVLogError(kRVLogTagStreaming, "will not push audio since it comes in %u buffers; only one buffer of interleaved audio is taken",
               static_cast<unsigned>(count));
    done(completion, false);
}

template <class Word, Word (*Swap)(Word)>
void swapEach(uint8_t* bytes, uint32_t byteSize) {
    for (uint32_t offset = 0; offset + sizeof(Word) <= byteSize; offset += sizeof(Word)) {
        Word w;
        std::memcpy(&w, bytes + offset, sizeof w);
        w = Swap(w);
        std::memcpy(bytes + offset, &w, sizeof w);
    }
}

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Milliseconds that `bytes` of PCM in `format` last.
uint32_t durationMs(uint64_t bytes, const platform::AudioStreamBasicDescription& format) {
    if (!format.mBytesPerFrame || !(format.mSampleRate > 0)) return 0;
    return uint32_t(double(bytes / format.mBytesPerFrame) * 1000.0 / format.mSampleRate);
}

}  // namespace

// ---- video -------------------------------------------------------------------------------------

void RVStreamingSession::pushPixelBuffer(const platform::PixelBufferPtr& pixelBuffer, PushCompletion completion) {
    RVLogVerbose(kRVLogTagStreaming, "push video");
    if (pixelBuffer) statisticAddVideo(pixelBuffer);
    // Screenshots are served in every state.
    takeScreenshotIfNeededWithPixelBuffer(pixelBuffer);

    const uint64_t state = streamState_.load();
    if (state != RVStreamStateConnected) {
        RVLogVerbose(kRVLogTagStreaming, "cannot push pixelbuffer when stream state is: %d", static_cast<int>(state));
        done(completion, false);
        return;
    }
    // One frame in flight: of two pushes at the same moment only one gets through.
    bool idle = false;
    if (!pixelBufferPushing_.compare_exchange_strong(idle, true)) {
        busyEncoderRefusedPictures_.fetch_add(1);
        RVLogWarn(kRVLogTagStreaming, "cannot push pixelbuffer since last pixelbuffer is still on going");
        done(completion, false);
        return;
    }
    if (!pixelBuffer) {
        pixelBufferPushing_ = false;
        done(completion, false);
        return;
    }
    // A format no encoder reads is refused here, not taken and lost in the encoder (which
    // would also end the stream's file writer with every such picture): one warning a format.
    if (const auto format = pixelBuffer->pixelFormatType(); !platform::I420Converter::supportsFormat(format)) {
        pixelBufferPushing_ = false;
        if (refusedPixelFormat_.exchange(format) != format) {
            RVLogWarn(kRVLogTagStreaming, "will not push pixelbuffer since its pixel format '%s' is not encoded",
                      platform::fourCharString(format).c_str());
        }
        done(completion, false);
        return;
    }
    // Asked only for frames that passed the gates above: a NO counts as an accepted frame.
    if (adaptiveQualityManager_->fpsControllerNeedDropFrame()) {
        pixelBufferPushing_ = false;
        statisticDropVideoSource(1);
        RVLogDebug(kRVLogTagStreaming, "will not push pixelbuffer since it needs to be dropped.");
        done(completion, false);
        return;
    }

    const uint32_t timestamp = mediaTimestamp(timeBase_);
    // A waiting SEI text rides from this frame on, stamped with its time.
    std::optional<RVSEIMessage> sei;
    {
        std::lock_guard<std::mutex> lock(pushMutex_);
        sei = std::exchange(in_->seiMessage, std::nullopt);
    }
    if (sei) sei->setTimestamp(timestamp);
    // Not copied: held and locked read-only until the encoder returns.
    pixelBuffer->lockBaseAddress(platform::PixelBuffer::kLockReadOnly);
    auto self = shared_from_this();
    sessionQueue_->async([self, pixelBuffer, timestamp, sei = std::move(sei), completion = std::move(completion)] {
        // The frame is released and the next one let in whatever the encoder or the
        // completion does (an exception included), and only after the completion returned.
        struct Release {
            RVStreamingSession& session;
            platform::PixelBuffer& buffer;
            ~Release() {
                buffer.unlockBaseAddress(platform::PixelBuffer::kLockReadOnly);
                session.pixelBufferPushing_ = false;
            }
        } release{*self, *pixelBuffer};
        RVLogVerbose(kRVLogTagStreaming, "encoder a frame");
        // A session without video has no encoder: the frame still counts as taken. The SEI
        // text goes to the encoder that takes the frame.
        if (const auto encoder = self->h264Encoder()) {
            if (sei) encoder->pushSEIMessage(*sei);
            encoder->pushBuffer(pixelBuffer, RVMetaData(timestamp, timestamp));
        }
        done(completion, true);
    });
}

void RVStreamingSession::pushVideoSampleBuffer(const platform::SampleBufferPtr& sampleBuffer,
                                               PushCompletion completion) {
    if (streamState_.load() != RVStreamStateConnected) {
        done(completion, false);
        return;
    }
    pushPixelBuffer(sampleBuffer ? sampleBuffer->imageBuffer() : nullptr, std::move(completion));
}

// ---- SEI ---------------------------------------------------------------------------------------

void RVStreamingSession::pushSEIMessage(const std::optional<std::string>& message, int64_t repeat) {
    if (!message) {
        RVLogWarn(kRVLogTagStreaming, "push SEI message parameter missing");
        return;
    }
    // A repeat of 0 or less is kept: the encoder then carries nothing, and the new message
    // still ends the repetition of an earlier one.
    std::lock_guard<std::mutex> lock(pushMutex_);
    in_->seiMessage = RVSEIMessage(*message, repeat, 0);
}

bool RVStreamingSession::isNeedSendSEI() const {
    std::lock_guard<std::mutex> lock(pushMutex_);
    return in_->seiMessage.has_value();
}

// ---- audio sample buffers ------------------------------------------------------------------------

// Tells the session that the conversion under way failed (the converter reports it to its
// delegate and hands the input back, as it does when it merely produced nothing yet).
struct RVStreamingSession::ConversionWatch : RVAudioConverterDelegate {
    platform::ErrorPtr error;
    void audioConverterDidFailWithError(RVAudioConverter&, const platform::ErrorPtr& e) override { error = e; }
};

void RVStreamingSession::pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer,
                                               const std::string& channelID, uint64_t handleEndianMode,
                                               PushCompletion completion) {
    RVLogVerbose(kRVLogTagStreaming, "push audio");
    const uint64_t state = streamState_.load();
    if (state != RVStreamStateConnected) {
        RVLogVerbose(kRVLogTagStreaming, "cannot push audio sample buffer when stream state is: %d", static_cast<int>(state));
        done(completion, false);
        return;
    }
    auto self = shared_from_this();
    RVDispatchAsync(audioQueue_, audioHandleQueueKey(),
                    [self, sampleBuffer, channelID, handleEndianMode, completion = std::move(completion)] {
                        self->pushAudioSampleBufferOnAudioQueue(sampleBuffer, channelID, handleEndianMode, completion);
                    });
}

void RVStreamingSession::pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer,
                                               const std::string& channelID, PushCompletion completion) {
    uint64_t mode = RVAudioEndianModeAuto;
    if (channelID == kRVAudioChannelMic) mode = RVAudioEndianModeNever;
    if (channelID == kRVAudioChannelApp) mode = RVAudioEndianModeAlways;
    pushAudioSampleBuffer(sampleBuffer, channelID, mode, std::move(completion));
}

void RVStreamingSession::pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer,
                                               uint64_t handleEndianMode, PushCompletion completion) {
    pushAudioSampleBuffer(sampleBuffer, kRVAudioChannelDefault, handleEndianMode, std::move(completion));
}

void RVStreamingSession::pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer,
                                               PushCompletion completion) {
    pushAudioSampleBuffer(sampleBuffer, kRVAudioChannelDefault, RVAudioEndianModeAuto, std::move(completion));
}

void RVStreamingSession::pushAudioSampleBufferOnAudioQueue(const platform::SampleBufferPtr& sampleBuffer,
                                                           const std::string& channelID, uint64_t handleEndianMode,
                                                           const PushCompletion& completion) {
    if (!sampleBuffer || sampleBuffer->kind() != platform::SampleBuffer::Kind::kAudio ||
        !sampleBuffer->formatDescription()) {
        RVLogWarn(kRVLogTagStreaming, "will not push audio sample buffer since it holds no PCM audio");
        done(completion, false);
        return;
    }
    const auto source = sampleBuffer->formatDescription()->audioStreamBasicDescription();
    if (!platform::AudioConverter::isUsableSampleRate(source.mSampleRate)) {
        RVLogWarn(kRVLogTagStreaming, "will not push audio sample buffer since its sample rate (%g Hz) is not usable",
                  source.mSampleRate);
        done(completion, false);
        return;
    }
    const auto buffers = sampleBuffer->audioBuffers();
    if (buffers.size() != 1) {
        refuseBufferCount(buffers.size(), completion);
        return;
    }
    const auto samples = buffers.front();
    const RVMetaData metaData = audioArrivalStamp(
        channelID, platform::AudioBuffer{1, static_cast<uint32_t>(samples.size()), nullptr}, source);
    // The sample buffer is shared and never written: the samples are copied when their byte
    // order has to change, and only read otherwise.
    platform::AudioBufferList list(platform::isNonInterleaved(source) ? 1 : source.mChannelsPerFrame,
                                   static_cast<uint32_t>(samples.size()),
                                   const_cast<uint8_t*>(samples.data()));
    const bool reverse = needConvertToLittleEndianWithASBD(source, handleEndianMode);
    if (reverse) {
        sampleScratch_.assign(samples.begin(), samples.end());
        list.mBuffers[0].mData = sampleScratch_.data();
    }
    // What the encoder is told: the source in little-endian order.
    auto pushASBD = source;
    pushASBD.mFormatFlags &= ~platform::kAudioFormatFlagIsBigEndian;

    // Without an audio configuration the per-buffer push refuses.
    const auto audio = audioStreamingConfiguration();
    if (!audio || source.mSampleRate == static_cast<double>(audio->encodedAudioSampleRate())) {
        pushBufferList(list, pushASBD, source, metaData, channelID, handleEndianMode, completion);
        return;
    }

    // Another rate: the byte order is settled first, so the converter reads little-endian
    // samples whatever the mode said, and its output goes on as it is.
    if (reverse) convertToLittleEndian(list.mBuffers[0], source);
    const auto converterSource = pushASBD;
    pushASBD.mSampleRate = static_cast<double>(audio->encodedAudioSampleRate());
    if (audioConverter_ && (audioConverter_->sourceAudioStreamBasicDesc() != converterSource ||
                            audioConverter_->destAudioStreamBasicDesc() != pushASBD))
        finishAudioConversion(aacEncoder(), channelID, metaData, durationMs(samples.size(), converterSource), pushASBD);
    auto& converter = audioConverterFor(converterSource, pushASBD);
    conversionWatch_->error.reset();
    const platform::AudioBufferList& converted = converter.startConvert(list, 0);
    if (&converted == &list) {
        if (const auto error = std::exchange(conversionWatch_->error, nullptr)) {
            RVLogWarn(kRVLogTagStreaming, "audio conversion failed, %u bytes of audio dropped: %s",
                      static_cast<unsigned>(samples.size()), error->toString());
            done(completion, false);
            return;
        }
        // The converter holds the samples and hands them out with its next output.
        RVLogVerbose(kRVLogTagStreaming, "audio converter produced nothing yet");
        done(completion, true);
        return;
    }
    // The converter's own samples (one buffer, in the push format): valid until its next
    // conversion, which cannot come before this push has copied them (everything here runs
    // on the audio queue).
    pushStampedAudioBuffer(converted.mBuffers.front(), pushASBD, metaData, channelID, completion, true);
}

void RVStreamingSession::finishAudioConversion(const std::shared_ptr<RVAACEncoder>& encoder,
                                               const std::string& channelID, const RVMetaData& next,
                                               uint32_t nextMs, const platform::AudioStreamBasicDescription& nextFormat) {
    if (!audioConverter_) return;
    const auto converter = std::exchange(audioConverter_, nullptr);
    const platform::AudioBufferList& tail = converter->finishConvert();
    if (!encoder || tail.mBuffers.empty() || !tail.mBuffers[0].mData || tail.mBuffers[0].mDataByteSize == 0) return;
    const auto& format = converter->destAudioStreamBasicDesc();
    const uint32_t at = next.pts() > nextMs ? uint32_t(next.pts() - nextMs) : 0;
    RVLogVerbose(kRVLogTagStreaming, "the audio converter's last %u bytes go before audio that does not come through it",
                 static_cast<unsigned>(tail.mBuffers[0].mDataByteSize));
    try {
        // The encoder takes the tail in its own format, then hears of the next buffer's again.
        encoder->reloadSourceASDB(format);
        encoder->pushBuffer(tail.mBuffers[0], format, RVMetaData(at, at), channelID);
        encoder->reloadSourceASDB(nextFormat);
    } catch (const std::exception& e) {
        RVLogWarn(kRVLogTagStreaming, "audio encoder failed: %s", e.what());
    }
}

RVAudioConverter& RVStreamingSession::audioConverterFor(const platform::AudioStreamBasicDescription& source,
                                                        const platform::AudioStreamBasicDescription& destination) {
    if (!conversionWatch_) conversionWatch_ = std::make_shared<ConversionWatch>();
    if (!audioConverter_ || audioConverter_->sourceAudioStreamBasicDesc() != source ||
        audioConverter_->destAudioStreamBasicDesc() != destination) {
        RVLogInfo(kRVLogTagStreaming, "audio converter from %.0f Hz, %u channels to %.0f Hz", source.mSampleRate,
                  source.mChannelsPerFrame, destination.mSampleRate);
        audioConverter_ = RVAudioConverter::create();
        audioConverter_->setDelegate(conversionWatch_);
        audioConverter_->createAudioConverter(source, destination);
    }
    return *audioConverter_;
}

void RVStreamingSession::pushBufferList(platform::AudioBufferList& list,
                                        const platform::AudioStreamBasicDescription& pushASBD,
                                        const platform::AudioStreamBasicDescription& asbd, const RVMetaData& metaData,
                                        const std::string& channelID, uint64_t handleEndianMode,
                                        PushCompletion handler) {
    if (list.mNumberBuffers() != 1) {
        refuseBufferCount(list.mNumberBuffers(), handler);
        return;
    }
    auto& buffer = list.mBuffers.front();
    if (buffer.mData && needConvertToLittleEndianWithASBD(asbd, handleEndianMode)) convertToLittleEndian(buffer, asbd);
    pushStampedAudioBuffer(buffer, pushASBD, metaData, channelID, std::move(handler));
}

bool RVStreamingSession::needConvertToLittleEndianWithASBD(const platform::AudioStreamBasicDescription& asbd,
                                                           uint64_t handleEndianMode) {
    switch (handleEndianMode) {
        case RVAudioEndianModeAuto:
            // Whatever the sample type: big-endian floats left as they are would be pushed
            // as little-endian ones, which is noise.
            return (asbd.mFormatFlags & platform::kAudioFormatFlagIsBigEndian) != 0;
        case RVAudioEndianModeAlways:
            return true;
        default:
            return false;
    }
}

bool RVStreamingSession::convertToLittleEndian(platform::AudioBuffer& buffer,
                                               const platform::AudioStreamBasicDescription& asbd) {
    // One sample at a time: reversing a whole frame of several channels would also swap them.
    const uint32_t channels = platform::isNonInterleaved(asbd) ? 1 : std::max(asbd.mChannelsPerFrame, 1u);
    const uint32_t width = asbd.mBytesPerFrame % channels == 0 ? asbd.mBytesPerFrame / channels : 0;
    auto* bytes = static_cast<uint8_t*>(buffer.mData);
    switch (width) {
        case 2:
            if (bytes) swapEach<uint16_t, swap16>(bytes, buffer.mDataByteSize);
            return true;
        case 4:
            if (bytes) swapEach<uint32_t, swap32>(bytes, buffer.mDataByteSize);
            return true;
        default:
            RVLogWarn(kRVLogTagStreaming, "unsupport integer bits %i", static_cast<int>(width * 8));
            return false;
    }
}

// ---- PCM buffers ---------------------------------------------------------------------------------

RVMetaData RVStreamingSession::audioArrivalStamp(const std::string& channelID, const platform::AudioBuffer& buffer,
                                                 const platform::AudioStreamBasicDescription& asbd) {
    const uint64_t now = getUptimeInMilliseconds() - timeBase_;
    uint64_t stamp = now;
    const auto audio = audioStreamingConfiguration();
    const auto& channels = audio ? audio->inputAudioChannelDescriptions() : std::vector<std::string>{};
    // Only registered channels have a timeline: anything else is refused further on.
    if (std::find(channels.begin(), channels.end(), channelID) != channels.end()) {
        const uint64_t frames = asbd.mBytesPerFrame ? buffer.mDataByteSize / asbd.mBytesPerFrame : 0;
        std::lock_guard<std::mutex> lock(audioTimelineMutex_);
        if (streamState_.load() == RVStreamStateConnected) {
            // A new connection's first buffer anchors afresh, also when no buffer was refused
            // since the last one (a source that pushes only while connected, as the facades'
            // microphone does): carried over, the old timeline would take the audio of the
            // gap for lost and stamp the new connection's first buffers half a second back.
            if (const uint64_t connection = in_->connections.load(); in_->timelinesConnection != connection) {
                in_->audioTimelines.clear();
                in_->timelinesConnection = connection;
            }
            stamp = in_->audioTimelines[channelID].stamp(now, frames, asbd.mSampleRate);
        } else {
            // Refused further on: the next connection's first buffer anchors afresh.
            in_->audioTimelines.erase(channelID);
        }
    }
    // On the wire the times are 32-bit milliseconds, as every other stamp.
    const auto wire = static_cast<uint32_t>(stamp);
    return RVMetaData(wire, wire);
}

void RVStreamingSession::pushAudioBuffer(const platform::AudioBuffer& buffer,
                                         const platform::AudioStreamBasicDescription& asbd, PushCompletion completion) {
    const RVMetaData metaData = audioArrivalStamp(kRVAudioChannelDefault, buffer, asbd);
    pushStampedAudioBuffer(buffer, asbd, metaData, kRVAudioChannelDefault, std::move(completion));
}

void RVStreamingSession::pushAudioBuffer(const platform::AudioBuffer& buffer,
                                         const platform::AudioStreamBasicDescription& asbd, const RVMetaData& metaData,
                                         const std::string& channelID, PushCompletion completion) {
    {
        std::lock_guard<std::mutex> lock(audioTimelineMutex_);
        if (auto it = in_->audioTimelines.find(channelID); it != in_->audioTimelines.end()) {
            const uint64_t frames = asbd.mBytesPerFrame ? buffer.mDataByteSize / asbd.mBytesPerFrame : 0;
            it->second.follow(metaData.pts(), frames, asbd.mSampleRate);
        }
    }
    pushStampedAudioBuffer(buffer, asbd, metaData, channelID, std::move(completion));
}

void RVStreamingSession::pushStampedAudioBuffer(const platform::AudioBuffer& buffer,
                                                const platform::AudioStreamBasicDescription& asbd,
                                                const RVMetaData& metaData, const std::string& channelID,
                                                PushCompletion completion, bool converted) {
    RVLogVerbose(kRVLogTagStreaming, "push audio");
    const uint64_t state = streamState_.load();
    // An empty description is no format.
    if (asbd == platform::AudioStreamBasicDescription{} || state != RVStreamStateConnected) {
        RVLogVerbose(kRVLogTagStreaming, "cannot push audio buffer when stream state is: %d", static_cast<int>(state));
        done(completion, false);
        return;
    }
    // Samples at no usable rate have no time and cannot be encoded.
    if (!platform::AudioConverter::isUsableSampleRate(asbd.mSampleRate)) {
        RVLogWarn(kRVLogTagStreaming, "will not push audio buffer since its sample rate (%g Hz) is not usable",
                  asbd.mSampleRate);
        done(completion, false);
        return;
    }
    const auto audio = audioStreamingConfiguration();
    const bool registered =
        audio && std::find(audio->inputAudioChannelDescriptions().begin(), audio->inputAudioChannelDescriptions().end(),
                           channelID) != audio->inputAudioChannelDescriptions().end();
    if (!registered) {
        RVLogWarn(kRVLogTagStreaming, "will not push audio buffer since channel [%s] is not registerred.", channelID);
        done(completion, false);
        return;
    }
    if (buffer.mData) statisticAddAudio(buffer);

    const auto encoder = aacEncoder();
    if (encoder) {
        try {
            encoder->reloadSourceASDB(asbd);
        } catch (const platform::Exception& e) {
            RVLogWarn(kRVLogTagStreaming, "will not push audio buffer: %s", e.reason());
            done(completion, false);
            return;
        }
    }
    // A rate that snaps to another encoded rate: the configuration follows the source (its
    // setter snaps, with its warning) and the reload restarts a running stream. Compared
    // snapped, so a source rate that is not itself an encoded rate (16000 Hz, snapped to
    // 22050 Hz) reloads and warns once, not with every buffer; one that snaps to the
    // encoded rate is only resampled by the encoder.
    const auto rate = static_cast<uint64_t>(asbd.mSampleRate);
    if (RVAudioStreamingConfiguration::mostSimilarSupportedValueWithEncodedAudioSampleRate(rate) !=
        audio->encodedAudioSampleRate()) {
        auto reloaded = *audio;
        reloaded.setEncodedAudioSampleRate(rate);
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
                    [weak = weak_from_this(), converted, encoder, samples = std::move(samples), channels, asbd, metaData,
                     channelID, completion = std::move(completion)]() mutable {
                        if (!converted)
                            if (auto self = weak.lock())
                                self->finishAudioConversion(encoder, channelID, metaData,
                                                            durationMs(samples.size(), asbd), asbd);
                        if (encoder) {
                            try {
                                encoder->pushBuffer(platform::AudioBuffer{channels, static_cast<uint32_t>(samples.size()),
                                                                          samples.empty() ? nullptr : samples.data()},
                                                    asbd, metaData, channelID);
                            } catch (const std::exception& e) {
                                // The encoder's own failure: the buffer was handed over.
                                RVLogWarn(kRVLogTagStreaming, "audio encoder failed: %s", e.what());
                            }
                        }
                        done(completion, true);
                    });
}

// ---- user-triggered diagnosis ------------------------------------------------------------------------

void RVStreamingSession::setupUserDiagnosis() {
    auto diagnosis = RVStreamDiagnosis::create();
    diagnosis->setVersion(RVComponentsVersionText());
    std::lock_guard<std::mutex> lock(pushMutex_);
    diagnosis_ = std::move(diagnosis);
}

void RVStreamingSession::destroyUserDiagnosis() {
    std::shared_ptr<RVStreamDiagnosis> diagnosis;
    {
        std::lock_guard<std::mutex> lock(pushMutex_);
        diagnosis = std::exchange(diagnosis_, nullptr);
    }
    if (diagnosis) diagnosis->destroy();
}

void RVStreamingSession::postDiagnosisWithCompletionHandler(DiagnosisHandler handler) {
    std::shared_ptr<RVStreamDiagnosis> diagnosis;
    {
        std::lock_guard<std::mutex> lock(pushMutex_);
        diagnosis = diagnosis_;
    }
    if (!diagnosis) {
        RVLogWarn(kRVLogTagStreaming, "no diagnosis since the session is destroyed");
        return;
    }
    std::optional<std::string> host;
    if (const auto url = pushURL(); url && !url->host().empty()) host = url->host();
    // Each caller hears the report of its own run, even when a later call comes first.
    diagnosis->diagnosisWithUrl(host, [handler = std::move(handler)](const std::string& result) {
        if (handler) handler(result);
    });
}
