/*
 * Holds the state that every AAC encoder shares and the path from an encoded frame to the output.
 * The factory picks a subclass by encoder type. reloadSourceASDB checks a new source format,
 * stores it and hands it to updateASDB. makeAsc builds the AudioSpecificConfig from the rate and
 * channel count that the virtual getters report. sendFrame sends that config when it is new, then
 * the frame, both through RVAACPacketizer. The config, the announced rate and channels, the source
 * format and the configuration all sit under stateMutex_, which is released before any virtual
 * method, the output or the delegate is called.
 */
#include "encode/RVAACEncoder.h"

#include "platform/runtime/LogTags.h"
#include "encode/RVAACPacketizer.h"
#include "encode/RVFdkAACEncoder.h"
#include "encode/RViOSAACEncoder.h"
#include <tidecast/platform/media/AudioFormat.h>
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"

namespace {

// Fixed at construction: a later setAudioStreamingConfiguration does not change destinationASBD_.
platform::AudioStreamBasicDescription destinationOf(const RVAudioStreamingConfiguration& c) {
    return platform::aacDescription(double(c.encodedAudioSampleRate()), c.encodedNumberOfChannels());
}

}  // namespace

std::shared_ptr<RVAACEncoder> RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(
    const RVAudioStreamingConfiguration& configuration) {
    // Any type outside the three handled gives nullptr, so callers must check the result before
    // use.
    switch (configuration.audioEncoderType()) {
        case RVAudioStreamingConfiguration::kEncoderTypePlatformAAC:
            return RViOSAACEncoder::create(configuration);
        case RVAudioStreamingConfiguration::kEncoderTypeSoftwareAACLC:
            return RVFdkAACEncoder::create(configuration, RVFdkAACEncoder::kModeAACLC);
        case RVAudioStreamingConfiguration::kEncoderTypeSoftwareHEAAC:
            return RVFdkAACEncoder::create(configuration, RVFdkAACEncoder::kModeHEAAC);
        default:
            return nullptr;
    }
}

RVAACEncoder::RVAACEncoder(const RVAudioStreamingConfiguration& configuration, bool denoiseOn)
    : denoiseOn_(denoiseOn),
      destinationASBD_(destinationOf(configuration)),
      audioStreamingConfiguration_(configuration) {}

void RVAACEncoder::setOutput(const std::shared_ptr<RVOutputProtocol>& output) { links_.setOutput(output); }

std::shared_ptr<RVOutputProtocol> RVAACEncoder::outputObject() const { return links_.output(); }

std::shared_ptr<RVAACEncoderDelegate> RVAACEncoder::delegate() const { return links_.delegate(); }

void RVAACEncoder::setDelegate(const std::weak_ptr<RVAACEncoderDelegate>& delegate) { links_.setDelegate(delegate); }

platform::AudioStreamBasicDescription RVAACEncoder::sourceASBD() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sourceASBD_;
}

RVAudioStreamingConfiguration RVAACEncoder::audioStreamingConfiguration() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return audioStreamingConfiguration_;
}

void RVAACEncoder::setAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    audioStreamingConfiguration_ = configuration.copy();
}

std::vector<uint8_t> RVAACEncoder::asc() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return asc_;
}

uint32_t RVAACEncoder::announcedSampleRate() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return ascSampleRate_;
}

uint32_t RVAACEncoder::announcedChannels() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return ascChannels_;
}

// The lock is dropped between the comparison and the store so that updateASDB runs unlocked and
// may call the locked getters. An identical format returns before the rate check and never reaches
// updateASDB.
void RVAACEncoder::reloadSourceASDB(const platform::AudioStreamBasicDescription& asbd) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (asbd == sourceASBD_) return;
    }
    // NaN and negative rates count as zero.
    if (!(asbd.mSampleRate >= double(0.0001f))) {
        // A rejected format is not stored, so passing it again throws again instead of being
        // ignored as a duplicate.
        RVLogError(kRVLogTagEncode, "error:[AAC Encoder] zero sample rate, should skip");
        throw platform::Exception(RVAACEncoderASBDException, "zero sample rate");
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        sourceASBD_ = asbd;
    }
    updateASDB(asbd);
}

uint32_t RVAACEncoder::encodedSampleRateForAsc() const {
    // Truncates the configured rate, so 44100.0 becomes 44100. The method is virtual, so a
    // subclass may report another rate.
    return static_cast<uint32_t>(audioStreamingConfiguration().encodedAudioSampleRate());
}

uint32_t RVAACEncoder::encodedChannelsForAsc() const { return audioStreamingConfiguration().encodedNumberOfChannels(); }

// Both virtual getters run before stateMutex_ is taken, because the base versions lock it through
// audioStreamingConfiguration(). The config and the announced rate and channels are then written
// in separate locked steps.
void RVAACEncoder::makeAsc() {
    const uint32_t rate = encodedSampleRateForAsc();
    const uint32_t channels = encodedChannelsForAsc();
    makeAscWithSampleRateIndex(platform::aacSamplingFrequencyIndex(rate), channels);
    std::lock_guard<std::mutex> lock(stateMutex_);
    ascSampleRate_ = rate;
    ascChannels_ = channels;
}

void RVAACEncoder::makeAscWithSampleRateIndex(uint32_t sampleRateIndex, uint32_t channelsPerFrame) {
    const uint8_t objectType = 2;  // AAC-LC: the only profile encoded here
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Packs 5 bits of object type, 4 of frequency index, 4 of channel configuration and 3 zero
    // bits. For example, index 4 with 2 channels gives 0x12 0x10. Values above 15 lose their high
    // bits.
    asc_ = {uint8_t((objectType << 3) | ((sampleRateIndex & 0x0F) >> 1)),
            uint8_t(((sampleRateIndex & 1) << 7) | ((channelsPerFrame & 0x0F) << 3))};
}

void RVAACEncoder::sendASCIfNeedWithMetaData(const RVMetaData& metaData) {
    std::vector<uint8_t> config;
    uint32_t rate = 0, channels = 0;
    {
        // The check and the updates of sentAsc_ and configurationSent_ happen in one locked step,
        // so two racing callers send one config. setConfigurationSent(false) or a changed asc_
        // makes the next call send it again.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (configurationSent_ && sentAsc_ == asc_) return;
        config = asc_;
        sentAsc_ = asc_;
        rate = ascSampleRate_;
        channels = ascChannels_;
        configurationSent_ = true;
    }
    // The config goes out as frame type 0 with the metadata, and so the timestamps, of the frame
    // it precedes. Its 2-byte size is what makes the packetizer mark it as a sequence header.
    RVAACPacketizer::push(outputObject(), *RVAACFrame::frameWithBytes(0, config), metaData, channels, rate);
    if (auto d = delegate()) d->didAACEncodeAFrameSize(*this, config.size());
}

void RVAACEncoder::sendFrame(const RVAACFrame& frame, const RVMetaData& metaData) {
    sendASCIfNeedWithMetaData(metaData);
    uint32_t rate = 0, channels = 0;
    {
        // Each frame's FLV header byte is built from the announced rate and channels, not from the
        // configuration.
        std::lock_guard<std::mutex> lock(stateMutex_);
        rate = ascSampleRate_;
        channels = ascChannels_;
    }
    RVAACPacketizer::push(outputObject(), frame, metaData, channels, rate);
    if (auto d = delegate()) d->didAACEncodeAFrameSize(*this, frame.dataSize());
}
