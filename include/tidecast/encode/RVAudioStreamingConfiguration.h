#pragma once
// How audio is encoded: bitrate (bits per second), channel count, sample rate (always one of
// 11025, 22050, 44100, 48000 Hz: every way in snaps it), encoder type and the audio channel
// ids whose pushed audio is accepted. A value type; it never fails.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/encode/RVStreamingQualities.h>

class TIDECAST_API RVAudioStreamingConfiguration {
public:
    // Encoder types, all AAC-LC from libavcodec: 0 through the library's audio converter (the
    // phone design's platform encoder; any PCM layout RVStreamingSession::pushAudioBuffer
    // lists), 1 through its software AAC library layer (16-bit PCM only), 2 the same asking
    // for HE-AAC, which is not available: AAC-LC comes out and a warning says so.
    static constexpr uint64_t kEncoderTypePlatformAAC = 0;
    static constexpr uint64_t kEncoderTypeSoftwareAACLC = 1;
    static constexpr uint64_t kEncoderTypeSoftwareHEAAC = 2;

    // The designated initialiser: snaps the rate (warning when it changes), stores the rest.
    RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate, uint32_t encodedNumberOfChannels,
                                  uint64_t audioEncoderType, int32_t audioBitRate,
                                  std::vector<std::string> inputAudioChannelDescriptions);
    // Encoder type 0.
    RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate, uint32_t encodedNumberOfChannels,
                                  int32_t audioBitRate, std::vector<std::string> inputAudioChannelDescriptions);
    // Encoder type 0, ids [kRVAudioChannelDefault].
    RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate, uint32_t encodedNumberOfChannels,
                                  int32_t audioBitRate);

    // The audio hardware's current rate (snapped), 1 channel, bitrate from the key,
    // encoder type 0, ids [kRVAudioChannelDefault].
    static RVAudioStreamingConfiguration initWithAudioQuality(const std::string& quality);
    static RVAudioStreamingConfiguration configurationWithAudioQuality(const std::string& quality) {
        return initWithAudioQuality(quality);
    }
    // The high2 preset: 96000 bit/s, one channel, the audio hardware's rate.
    static RVAudioStreamingConfiguration defaultConfiguration();

    // Where the audio hardware's current sample rate comes from. The audio-session layer
    // installs its reading; until then 48000 Hz is assumed.
    static void setHardwareSampleRateProvider(std::function<double()> provider);
    static double hardwareSampleRate();

    // The snapping rule, silent.
    static uint64_t mostSimilarSupportedValueWithEncodedAudioSampleRate(uint64_t rate);
    // The snapping rule, with the "Rova-Params" warning when the value changes.
    static uint64_t convertToSupportedValueWithEncodedAudioSampleRate(uint64_t rate);
    // high1 64000, high2 96000, any other key 128000.
    static int32_t audioBitRateFromeQuality(const std::string& quality);

    RVAudioStreamingConfiguration copy() const;

    int32_t audioBitRate() const { return audioBitRate_; }
    void setAudioBitRate(int32_t v) { audioBitRate_ = v; }
    uint32_t encodedNumberOfChannels() const { return encodedNumberOfChannels_; }
    void setEncodedNumberOfChannels(uint32_t v) { encodedNumberOfChannels_ = v; }
    uint64_t encodedAudioSampleRate() const { return encodedAudioSampleRate_; }
    // Stores the snapped rate (warning when it changes).
    void setEncodedAudioSampleRate(uint64_t v);
    uint64_t audioEncoderType() const { return audioEncoderType_; }
    // Type 0 (the platform encoder) also counts one use of audioHardEncode.
    void setAudioEncoderType(uint64_t v);
    const std::vector<std::string>& inputAudioChannelDescriptions() const { return inputAudioChannelDescriptions_; }
    void setInputAudioChannelDescriptions(std::vector<std::string> v) { inputAudioChannelDescriptions_ = std::move(v); }

    // Same rate, channels, encoder type and bitrate, and the same ids in any order.
    bool isEqualToAudioStreamingConfiguration(const RVAudioStreamingConfiguration& other) const;
    bool operator==(const RVAudioStreamingConfiguration& other) const {
        return isEqualToAudioStreamingConfiguration(other);
    }

    std::string description() const;

private:
    int32_t audioBitRate_ = 0;
    uint32_t encodedNumberOfChannels_ = 0;
    uint64_t encodedAudioSampleRate_ = 0;
    uint64_t audioEncoderType_ = 0;
    std::vector<std::string> inputAudioChannelDescriptions_;
};
