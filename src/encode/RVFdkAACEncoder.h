#pragma once
// The software AAC encoder (encoder types 1 and 2), on the software AAC library layer.
//  - Opens the library with the configuration's bitrate, rate and channel count; a source
//    format with another rate or channel count re-opens it with the source's, so the
//    encoder always encodes what it is given and the config says so. Before it re-opens,
//    the frame the library had begun goes out padded with silence, so none of the PCM
//    pushed before is lost. The source must be 16-bit interleaved PCM; other formats are
//    refused per buffer with an error line.
//  - Mode 1 asks for HE-AAC (HE-AAC v2 with two or more channels); the library has only
//    AAC-LC, so that is what is encoded, announced, and warned about once per encoder.
//  - Every sample of a pushed buffer is encoded: the library is called until it has taken
//    the whole buffer, and every frame it writes goes out, stamped with the time of its
//    first sample (the pushed buffers' times give each run of samples its start).
//  - Frames go out raw: the library's ADTS header is removed before the frame is packed.
//  - A set-up that fails logs the failing step; until a set-up succeeds, every push is
//    dropped with an error line.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "encode/RVAACEncoder.h"
#include "encode/RVMetadataGenerator.h"
#include "platform/media/AacEncoderLib.h"

class RVFdkAACEncoder : public RVAACEncoder {
public:
    static constexpr int32_t kModeAACLC = 0;
    static constexpr int32_t kModeHEAAC = 1;

    static std::shared_ptr<RVFdkAACEncoder> create(const RVAudioStreamingConfiguration& configuration,
                                                   int32_t encoderMode);
    ~RVFdkAACEncoder() override;

    void setupAudioOptionsWithAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration);
    // Opens and configures the library encoder; a failing step logs and ends the set-up.
    void setupEncoder();
    void updateASDB(const platform::AudioStreamBasicDescription& asbd) override;
    void reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) override;
    using RVAACEncoder::pushBuffer;
    void pushBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                    const RVMetaData& metaData, const std::string& channelID) override;

    int32_t encoderMode() const { return encoderMode_; }
    uint32_t encodedSampleRate() const;
    uint32_t channels() const;
    uint32_t bitrate() const;
    uint32_t sampleBytes() const;
    bool isEncoderOpen() const;
    // The object type the library was asked for (2, 5 or 29).
    unsigned requestedObjectType() const;

protected:
    RVFdkAACEncoder(const RVAudioStreamingConfiguration& configuration, int32_t encoderMode);
    uint32_t encodedSampleRateForAsc() const override;
    uint32_t encodedChannelsForAsc() const override;

private:
    void setupEncoderLocked();
    // Ends the library's input: the frames it still holds go out, the last one padded.
    void flushLocked();
    // Sends a frame the library wrote into `out` (its ADTS header removed), stamped by the
    // timeline, one frame after the last when the timeline has nothing left, else `fallback`.
    void sendLibraryFrame(uint8_t* out, size_t bytes, const RVMetaData& fallback);

    mutable std::mutex lock_;
    HANDLE_AACENCODER encoder_ = nullptr;
    AACENC_InfoStruct encoderInfo_;
    uint32_t encodedSampleRate_ = 0;
    uint32_t sampleBytes_ = 0;
    uint32_t bitrate_ = 0;
    uint32_t channels_ = 0;
    int32_t encoderMode_ = kModeAACLC;
    unsigned requestedObjectType_ = 2;
    bool warnedNoHEAAC_ = false;
    bool ready_ = false;  // the last set-up went through every step
    RVMetadataGenerator timeline_{0};
    std::optional<RVMetaData> lastFrameStamp_;
};
