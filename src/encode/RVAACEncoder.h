#pragma once
// The AAC encoders' shared base: turns PCM pushed by the core session into AAC frames and
// hands each, as an FLV audio tag, to its output (RVAACPacketizer).
//  - AACEncoderWithAudioStreamingConfiguration picks the encoder by the configuration's
//    encoder type: 0 the platform encoder (RViOSAACEncoder), 1 the software AAC-LC encoder,
//    2 the software HE-AAC encoder (RVFdkAACEncoder; HE-AAC is not available here and
//    encodes AAC-LC, with one warning); any other type gives nothing.
//  - reloadSourceASDB is told the format of every buffer before it is pushed; a format
//    with a sample rate of (about) 0 throws RVAACEncoderASBDException, unless it equals the
//    stored one in all nine fields, which is ignored.
//  - The 2-byte AudioSpecificConfig goes out just before the first frame, with that frame's
//    timestamps, and again before the next frame whenever a re-set-up changed it. It and
//    the FLV audio header carry the rate, channel count and object type really encoded
//    (which may differ from the configuration: the software encoder follows the source).
//  - The delegate hears of every config and frame handed to the output, with its size.
// Thread use: reloadSourceASDB on the pushing thread, pushBuffer on the core session's audio
// queue, setters from anywhere; the subclasses lock their encoding state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode/RVEncoderLinks.h"
#include "encode/RVAACFrame.h"
#include <tidecast/encode/RVAudioStreamingConfiguration.h>
#include <tidecast/encode/RVMetaData.h>
#include "encode/RVOutputProtocol.h"
#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>

// Name of the exception thrown for a source format with a zero sample rate.
inline constexpr char RVAACEncoderASBDException[] = "RVAACEncoderSamplerateZeroException";

class RVAACEncoder;

struct RVAACEncoderDelegate {
    virtual ~RVAACEncoderDelegate() = default;
    // A config (size 2) or an AAC frame went to the output.
    virtual void didAACEncodeAFrameSize(RVAACEncoder& encoder, uint64_t size) {}
};

class RVAACEncoder : public RVOutputProtocol, public std::enable_shared_from_this<RVAACEncoder> {
public:
    static std::shared_ptr<RVAACEncoder> AACEncoderWithAudioStreamingConfiguration(
        const RVAudioStreamingConfiguration& configuration);

    ~RVAACEncoder() override = default;

    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) override;
    using RVOutputProtocol::pushBuffer;
    // Encodes one buffer of PCM in the format last given to reloadSourceASDB.
    virtual void pushBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                            const RVMetaData& metaData, const std::string& channelID) {}

    void reloadSourceASDB(const platform::AudioStreamBasicDescription& asbd);
    virtual void reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {}
    virtual void updateASDB(const platform::AudioStreamBasicDescription& asbd) {}

    void sendASCIfNeedWithMetaData(const RVMetaData& metaData);
    // The config of the rate and channel count really encoded (subclasses say which).
    void makeAsc();
    void makeAscWithSampleRateIndex(uint32_t sampleRateIndex, uint32_t channelsPerFrame);
    // Noise suppression: does nothing.
    void speexPreprocessWithSampleWithData(uint8_t* data, uint32_t byteCount) {}

    std::shared_ptr<RVAACEncoderDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<RVAACEncoderDelegate>& delegate);
    platform::AudioStreamBasicDescription sourceASBD() const;
    const platform::AudioStreamBasicDescription& destinationASBD() const { return destinationASBD_; }
    bool isDenoiseOn() const { return denoiseOn_; }
    void setDenoiseOn(bool on) { denoiseOn_ = on; }
    RVAudioStreamingConfiguration audioStreamingConfiguration() const;
    std::shared_ptr<RVOutputProtocol> outputObject() const;
    bool isConfigurationSent() const { return configurationSent_; }
    void setConfigurationSent(bool sent) { configurationSent_ = sent; }
    std::vector<uint8_t> asc() const;
    // What the config and the FLV audio headers announce.
    uint32_t announcedSampleRate() const;
    uint32_t announcedChannels() const;

protected:
    RVAACEncoder(const RVAudioStreamingConfiguration& configuration, bool denoiseOn);

    void setAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration);
    // The rate and channel count the encoder really produces, for makeAsc.
    virtual uint32_t encodedSampleRateForAsc() const;
    virtual uint32_t encodedChannelsForAsc() const;
    // Sends the config if needed, then the frame, to the output, and tells the delegate.
    void sendFrame(const RVAACFrame& frame, const RVMetaData& metaData);

private:
    mutable std::mutex stateMutex_;
    std::vector<uint8_t> asc_ = {0, 0};
    std::vector<uint8_t> sentAsc_;
    uint32_t ascSampleRate_ = 0;
    uint32_t ascChannels_ = 0;
    std::atomic<bool> denoiseOn_;
    std::atomic<bool> configurationSent_{false};
    platform::AudioStreamBasicDescription sourceASBD_;
    platform::AudioStreamBasicDescription destinationASBD_;
    RVAudioStreamingConfiguration audioStreamingConfiguration_;
    RVEncoderLinks<RVAACEncoderDelegate> links_;
};
