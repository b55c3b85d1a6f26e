/*
 * Encodes interleaved PCM to AAC with the FDK AAC library and passes raw AAC frames on with
 * timestamps. The settings come from the streaming configuration. When updateASDB reports a
 * different rate or channel count, the encoder first flushes what the library holds under the old
 * settings and then sets itself up again. pushBuffer records each buffer's times on a frame
 * timeline, feeds the library until it stops making progress, strips the ADTS header from each
 * output frame and stamps it from the timeline. One mutex guards the library handle and all
 * settings, and the methods named Locked expect that mutex to be held already.
 */
#include "encode/RVFdkAACEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/runtime/LogTags.h"
#include "encode/RVAACPacketizer.h"
#include "platform/runtime/Log.h"

namespace {

constexpr unsigned kObjectTypeLC = 2;
constexpr unsigned kObjectTypeHE = 5;
constexpr unsigned kObjectTypeHEv2 = 29;
constexpr unsigned kChannelOrderWav = 1;
constexpr unsigned kAfterburnerOn = 1;

// Clamps to the uint32 range: -5 gives 0 and 5e9 gives 4294967295.
uint32_t nonNegative(int64_t v) {
    return v <= 0 ? 0 : uint32_t(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// A rate as the library takes it: whole hertz, nothing negative or out of range.
uint32_t wholeHertz(double rate) {
    // The negated comparison also sends NaN to 0. Other rates are truncated, so 44100.7 becomes
    // 44100.
    if (!(rate > 0)) return 0;
    return rate >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                 : uint32_t(rate);
}

}  // namespace

std::shared_ptr<RVFdkAACEncoder> RVFdkAACEncoder::create(const RVAudioStreamingConfiguration& configuration,
                                                         int32_t encoderMode) {
    return std::shared_ptr<RVFdkAACEncoder>(new RVFdkAACEncoder(configuration, encoderMode));
}

RVFdkAACEncoder::RVFdkAACEncoder(const RVAudioStreamingConfiguration& configuration, int32_t encoderMode)
    : RVAACEncoder(configuration, true), encoderMode_(encoderMode) {
    // The options must be read first, because setupEncoder opens the library with them.
    setupAudioOptionsWithAudioStreamingConfiguration(configuration);
    setupEncoder();
}

RVFdkAACEncoder::~RVFdkAACEncoder() {
    std::lock_guard<std::mutex> lock(lock_);
    // The handle is closed under the same lock that pushBuffer and the setters hold.
    aacEncClose(&encoder_);
}

void RVFdkAACEncoder::setupAudioOptionsWithAudioStreamingConfiguration(
    const RVAudioStreamingConfiguration& configuration) {
    std::lock_guard<std::mutex> lock(lock_);
    // The rate is clamped to uint32 before the signed conversion. A negative bitrate becomes 0.
    encodedSampleRate_ = nonNegative(int64_t(std::min<uint64_t>(configuration.encodedAudioSampleRate(),
                                                                std::numeric_limits<uint32_t>::max())));
    bitrate_ = nonNegative(configuration.audioBitRate());
    channels_ = configuration.encodedNumberOfChannels();
}

void RVFdkAACEncoder::setupEncoder() {
    std::lock_guard<std::mutex> lock(lock_);
    setupEncoderLocked();
}

void RVFdkAACEncoder::setupEncoderLocked() {
    // Any set-up closes the old handle first. ready_ stays false until every step below succeeds,
    // so an early return leaves pushBuffer refusing its input.
    if (encoder_) aacEncClose(&encoder_);
    encoderInfo_ = {};
    ready_ = false;
    // The timeline starts over at the new rate, and stamps pending from the old one are dropped.
    timeline_ = RVMetadataGenerator(encodedSampleRate_);

    AACENC_ERROR err = aacEncOpen(&encoder_, 0, channels_);
    if (err != AACENC_OK) {
        RVLogError(kRVLogTagProcessing, "Unable to open encoder : %i", int(err));
        return;
    }
    // HE mode asks for HE-AAC with one channel and for the type HEv2 with two or more channels.
    // Any other mode asks for AAC-LC. For example, one channel in HE mode gives 5.
    requestedObjectType_ = encoderMode_ == kModeHEAAC ? (channels_ <= 1 ? kObjectTypeHE : kObjectTypeHEv2)
                                                      : kObjectTypeLC;
    // The frames come with ADTS headers, which pushBuffer removes: FLV carries raw AAC.
    const struct {
        AACENC_PARAM param;
        unsigned value;
        const char* error;
    } settings[] = {
        {AACENC_AOT, requestedObjectType_, "Unable to set the AOT : %i"},
        {AACENC_SAMPLERATE, encodedSampleRate_, "Unable to set the sample rate : %i"},
        {AACENC_CHANNELMODE, (channels_ >= 2 && channels_ <= 6) ? channels_ : 1, "Unable to set the channel mode : %i"},
        {AACENC_CHANNELORDER, kChannelOrderWav, "Unable to set the wav channel order : %i"},
        {AACENC_BITRATE, bitrate_, "Unable to set the bitrate : %i"},
        {AACENC_TRANSMUX, kAacEncTransportAdts, "Unable to set the ADTS transmux : %i"},
        {AACENC_AFTERBURNER, kAfterburnerOn, "Unable to set the afterburner mode : %i"},
    };
    // The first parameter that fails logs its own message and stops the set-up, so ready_ stays
    // false.
    for (const auto& setting : settings) {
        if ((err = aacEncoder_SetParam(encoder_, setting.param, setting.value)) != AACENC_OK) {
            RVLogError(kRVLogTagProcessing, setting.error, int(err));
            return;
        }
    }
    // An encode call with no buffers makes the library apply the parameters set above, and must
    // come before aacEncInfo.
    if ((err = aacEncEncode(encoder_, nullptr, nullptr, nullptr, nullptr)) != AACENC_OK) {
        RVLogError(kRVLogTagProcessing, "Unable to initialize the encoder : %i", int(err));
        return;
    }
    // The info supplies maxOutBufBytes, frameLength, inputChannels and the object type the library
    // actually chose, all of which are used below.
    if ((err = aacEncInfo(encoder_, &encoderInfo_)) != AACENC_OK) {
        RVLogError(kRVLogTagProcessing, "Unable to get the encoder info : %i", int(err));
        return;
    }
    // warnedNoHEAAC_ is never cleared, so the fallback is logged at most once in the encoder's
    // life, however many set-ups follow.
    if (requestedObjectType_ != encoderInfo_.aot && !warnedNoHEAAC_) {
        warnedNoHEAAC_ = true;
        RVLogWarn(kRVLogTagProcessing, "HE-AAC is not available, encoding AAC-LC instead (%u Hz, %u channels)",
                  encodedSampleRate_, encoderInfo_.inputChannels);
    }
    ready_ = true;
    // makeAsc runs only after the info has been read and the encoder marked ready.
    makeAsc();
}

uint32_t RVFdkAACEncoder::encodedSampleRateForAsc() const { return encodedSampleRate_; }

// The channels the library really encodes (its channel mode may be mono for a count it has
// no mode for).
uint32_t RVFdkAACEncoder::encodedChannelsForAsc() const { return encoderInfo_.inputChannels; }

void RVFdkAACEncoder::updateASDB(const platform::AudioStreamBasicDescription& asbd) {
    std::lock_guard<std::mutex> lock(lock_);
    // The sample size is always updated, even when the encoder stays as it is: 16 bits gives 2
    // bytes.
    sampleBytes_ = asbd.mBitsPerChannel / 8;
    const uint32_t rate = wholeHertz(asbd.mSampleRate);
    // A channel count of 0 in the description keeps the current count.
    const uint32_t channels = asbd.mChannelsPerFrame != 0 ? asbd.mChannelsPerFrame : channels_;
    if (rate == encodedSampleRate_ && channels == channels_) return;
    flushLocked();  // under the settings it was given
    encodedSampleRate_ = rate;
    channels_ = channels;
    setupEncoderLocked();
}

void RVFdkAACEncoder::reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {
    // An equal configuration does nothing. Otherwise the new configuration is stored, its options
    // are read and the library is set up again.
    if (configuration == audioStreamingConfiguration()) return;
    setAudioStreamingConfiguration(configuration);
    setupAudioOptionsWithAudioStreamingConfiguration(configuration);
    setupEncoder();
}

void RVFdkAACEncoder::pushBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription&,
                                 const RVMetaData& metaData, const std::string&) {
    std::lock_guard<std::mutex> lock(lock_);
    auto* bytes = static_cast<uint8_t*>(buffer.mData);
    // Preprocessing runs before the readiness check, so it also runs on buffers that are then
    // refused.
    speexPreprocessWithSampleWithData(bytes, buffer.mDataByteSize);

    if (!ready_) {
        // A half-done set-up would encode with settings that do not match the audio.
        RVLogError(kRVLogTagProcessing, "error:FDK-AAC encode fail %i", int(encoder_ ? AACENC_INIT_ERROR : AACENC_INVALID_HANDLE));
        return;
    }
    const uint32_t sampleBytes = sampleBytes_;
    // Prefers the channel count the library reports, and otherwise the configured count, raised to
    // at least 1 so the divisions below never divide by zero.
    const uint32_t channels = encoderInfo_.inputChannels ? encoderInfo_.inputChannels : std::max(channels_, 1u);
    // left counts samples across all channels. For example, 4096 bytes of 16-bit stereo give 2048
    // samples, which is 1024 frames for the timeline.
    uint32_t left = (sampleBytes && bytes) ? buffer.mDataByteSize / sampleBytes : 0;
    timeline_.addMetadata(metaData, left / channels);

    // At least one byte is allocated, even when the library reports no maximum output size.
    const size_t outSize = std::max(encoderInfo_.maxOutBufBytes, 1u);
    bool progress = true;
    do {
        // A fresh buffer is allocated on each pass because a buffer that is sent leaves with its
        // frame. A buffer that is not sent is freed on this pass.
        auto* out = static_cast<uint8_t*>(std::calloc(outSize, 1));
        if (!out) break;
        void* inBufs[] = {bytes};
        int inIds[] = {IN_AUDIO_DATA};
        // The byte count is clamped to the int range that the library's size fields take.
        int inSizes[] = {int(std::min<uint64_t>(uint64_t(left) * sampleBytes, std::numeric_limits<int>::max()))};
        int inElSizes[] = {int(sampleBytes)};
        void* outBufs[] = {out};
        int outIds[] = {OUT_BITSTREAM_DATA};
        int outSizes[] = {int(outSize)};
        int outElSizes[] = {1};
        const AACENC_BufDesc inDesc{1, inBufs, inIds, inSizes, inElSizes};
        const AACENC_BufDesc outDesc{1, outBufs, outIds, outSizes, outElSizes};
        AACENC_InArgs inArgs;
        inArgs.numInSamples = inSizes[0] / int(std::max(sampleBytes, 1u));
        AACENC_OutArgs outArgs;
        const AACENC_ERROR err = aacEncEncode(encoder_, &inDesc, &outDesc, &inArgs, &outArgs);
        if (err != AACENC_OK) {
            std::free(out);
            RVLogError(kRVLogTagProcessing, "error:FDK-AAC encode fail %i", int(err));
            break;
        }
        // A negative count of taken samples counts as 0. The pointer moves past the samples taken,
        // and left is reduced by at most its own value, so it cannot wrap.
        const auto taken = static_cast<uint32_t>(std::max(outArgs.numInSamples, 0));
        bytes += size_t(taken) * sampleBytes;
        left -= std::min(taken, left);
        // The loop ends when a pass neither takes samples nor produces bytes, so the loop cannot
        // spin on input the library will not accept.
        progress = taken > 0 || outArgs.numOutBytes > 0;
        // No output bytes means the library is still filling a frame. The buffer is freed, and
        // continue goes straight to the loop condition.
        if (outArgs.numOutBytes <= 0) {
            std::free(out);
            continue;
        }
        sendLibraryFrame(out, size_t(outArgs.numOutBytes), metaData);
    } while (left > 0 && progress);
    // Samples the library never took do not belong to the timeline.
    timeline_.dropNewestFrames(left / channels);
}

void RVFdkAACEncoder::sendLibraryFrame(uint8_t* out, size_t bytes, const RVMetaData& fallback) {
    // The payload without its ADTS header is moved to the start of the same buffer. memmove allows
    // the source and destination to overlap.
    const auto raw = RVAACPacketizer::rawPayload({out, bytes});
    if (raw.data() != out) std::memmove(out, raw.data(), raw.size());
    RVMetaData stamp = fallback;
    // Each output frame uses up frameLength frames of the timeline.
    if (auto next = timeline_.generateMetadataForFrameCount(encoderInfo_.frameLength)) {
        stamp = *next;
    } else if (lastFrameStamp_ && encodedSampleRate_ > 0) {
        // Past the PCM's times (the padding of a flushed frame): one frame after the last.
        const uint64_t at = lastFrameStamp_->pts() + uint64_t(encoderInfo_.frameLength) * 1000 / encodedSampleRate_;
        stamp = RVMetaData(at, at);
    }
    lastFrameStamp_ = stamp;
    sendFrame(*RVAACFrame::frameWithType(1, out, raw.size()), stamp);
}

void RVFdkAACEncoder::flushLocked() {
    // The flush does nothing unless the set-up has completed.
    if (!ready_ || !encoder_) return;
    const size_t outSize = std::max(encoderInfo_.maxOutBufBytes, 1u);
    for (;;) {
        auto* out = static_cast<uint8_t*>(std::calloc(outSize, 1));
        if (!out) return;
        void* outBufs[] = {out};
        int outIds[] = {OUT_BITSTREAM_DATA};
        int outSizes[] = {int(outSize)};
        int outElSizes[] = {1};
        const AACENC_BufDesc inDesc{0, nullptr, nullptr, nullptr, nullptr};
        const AACENC_BufDesc outDesc{1, outBufs, outIds, outSizes, outElSizes};
        AACENC_InArgs inArgs;
        inArgs.numInSamples = -1;  // the end of the input: what the library holds comes out
        AACENC_OutArgs outArgs;
        const AACENC_ERROR err = aacEncEncode(encoder_, &inDesc, &outDesc, &inArgs, &outArgs);
        // The flush stops at the first call that produces nothing or fails. AACENC_ENCODE_EOF ends
        // it without logging.
        if (err != AACENC_OK || outArgs.numOutBytes <= 0) {
            std::free(out);
            if (err != AACENC_OK && err != AACENC_ENCODE_EOF)
                RVLogError(kRVLogTagProcessing, "error:FDK-AAC encode fail %i", int(err));
            return;
        }
        // The fallback stamp is the last frame's stamp, or zero when no frame has been sent yet.
        sendLibraryFrame(out, size_t(outArgs.numOutBytes), lastFrameStamp_.value_or(RVMetaData(0, 0)));
    }
}

// The getters take the lock because updateASDB may change these values from another thread.
uint32_t RVFdkAACEncoder::encodedSampleRate() const {
    std::lock_guard<std::mutex> lock(lock_);
    return encodedSampleRate_;
}

uint32_t RVFdkAACEncoder::channels() const {
    std::lock_guard<std::mutex> lock(lock_);
    return channels_;
}

uint32_t RVFdkAACEncoder::bitrate() const {
    std::lock_guard<std::mutex> lock(lock_);
    return bitrate_;
}

uint32_t RVFdkAACEncoder::sampleBytes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sampleBytes_;
}

bool RVFdkAACEncoder::isEncoderOpen() const {
    std::lock_guard<std::mutex> lock(lock_);
    return encoder_ != nullptr;
}

unsigned RVFdkAACEncoder::requestedObjectType() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requestedObjectType_;
}
