#pragma once
// The platform AAC encoder (encoder type 0): PCM to AAC-LC through the platform audio
// converter, with audio from several input channels combined on one timeline.
//  - PCM from the channel that pushed last is appended to the timeline; PCM from another
//    channel is mixed into it by timestamp (RVPCMBufferMixer). A buffer's timestamp marks
//    its end: the buffer is placed from timestamp - its duration.
//  - Nothing is encoded until every registered channel has pushed since the last encoding
//    pass; audio of the application channel is encoded at once while no other registered
//    channel has pushed in the last second. With several channels pushing, a pass hands
//    over only the chunks that every channel has covered (up to the earliest end of their
//    latest buffers), so a chunk is mixed before it is encoded whichever channel comes first;
//    audio arriving for a time already encoded loses its late part. While it waits, at most
//    two seconds of audio stay queued: older chunks are dropped, with a warning.
//  - The timeline is cut into 1024-frame chunks and fed to the converter, which may
//    resample to the configured rate and channel count; each AAC frame is stamped by
//    RVMetadataGenerator with the time of its first sample.
//  - The config and FLV headers announce the converter's output format (the rate and
//    channel count the encoder was made with).
// The first source format (reloadSourceASDB) sets up the converter, the mixer and the
// generator. A later format is taken up by the first buffer pushed in it, in the order the
// buffers come: the PCM queued in the format before goes to the converter, which keeps the
// frame it began (and its resampler's last samples) and completes it with the new PCM, and
// the times of what waits carry over; nothing is dropped and the AAC stream goes on.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode/RVAACEncoder.h"
#include "encode/RVMetadataGenerator.h"
#include "encode/RVPCMBufferMixer.h"
#include "platform/media/AudioConverter.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

// Context of the converter's pull callback for one packet: the encoder's own block lists.
struct RVAACUserData {
    uint32_t bytesPerFrame = 0;
    uint32_t numberOfChannels = 0;
    std::deque<std::vector<uint8_t>>* aacBufferList = nullptr;
    std::deque<std::vector<uint8_t>>* aacBufferListUsed = nullptr;
};

class RViOSAACEncoder : public RVAACEncoder {
public:
    // The pull callback's status for "no more input now"; accepted as success.
    static constexpr platform::OSStatus kNoMoreInputStatus = 100;
    // How much audio may wait for a channel that has not pushed.
    static constexpr uint32_t kMaxWaitingAudioMs = 2000;
    // A channel that has not pushed for this long no longer holds the others back.
    static constexpr uint32_t kChannelIdleMs = 1000;

    static std::shared_ptr<RViOSAACEncoder> create(const RVAudioStreamingConfiguration& configuration);
    ~RViOSAACEncoder() override;

    void updateASDB(const platform::AudioStreamBasicDescription& asbd) override;
    void reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) override;
    using RVAACEncoder::pushBuffer;
    void pushBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                    const RVMetaData& metaData, const std::string& channelID) override;

    void setupAudioConverter();
    bool isSourceASBDInited() const;
    void registerMetadata(const RVMetaData& metaData, const std::string& channelID);
    bool needMixAudioFromAllChannels() const;
    void clearMetadataFromAllChannels();

    // True for 0 and kNoMoreInputStatus; otherwise logs "<message>: <status>" and answers false.
    static bool CheckStatus(platform::OSStatus status, const std::string& message);
    // A codec named by the platform's encoder list (looked up as the platform code does, which
    // finds none); the set-up then falls back to the first encoder listed for AAC.
    static std::optional<platform::AudioClassDescription> GetAudioClassDescription();
    static platform::OSStatus ioProcess(platform::AudioConverter& converter, uint32_t& ioNumberDataPackets,
                                        platform::AudioBufferList& ioData, void* userData);

    uint32_t outputPacketMaxSize() const;
    bool hasAudioConverter() const;
    uint64_t bytesPerFrame() const;
    const std::vector<std::string>& inputAudioChannels() const { return inputAudioChannels_; }
    std::string lastInputChannelID() const;
    // Copies, for tests and statistics.
    size_t queuedChunkCount() const;
    std::optional<RVMetadataGenerator> metadataGenerator() const;
    std::map<std::string, std::vector<RVMetaData>> channelMetadataRecords() const;

protected:
    explicit RViOSAACEncoder(const RVAudioStreamingConfiguration& configuration);
    uint32_t encodedSampleRateForAsc() const override;
    uint32_t encodedChannelsForAsc() const override;

private:
    void encodePass(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                    const RVMetaData& fallback, uint64_t coveredUntil);
    // Hands the blocks of aacBufferList_ to the converter and sends every frame it makes.
    void encodeQueued(uint32_t numberOfChannels, const RVMetaData& fallback);
    // Goes on with PCM in `asbd` (see above); false when the converter cannot read it.
    bool takeUpFormat(const platform::AudioStreamBasicDescription& asbd);
    bool otherChannelActive(const std::string& channelID) const;
    // Hands the first chunk of the timeline out when it is full; moves handedUntil_ on.
    std::optional<std::vector<uint8_t>> takeFirstChunk(const platform::AudioStreamBasicDescription& asbd);
    void dropOldestWhileWaiting(const platform::AudioStreamBasicDescription& asbd);
    // Source frames that one AAC frame of output covers, carrying the fraction over.
    uint64_t sourceFramesForNextPacket();

    mutable std::recursive_mutex lock_;
    uint32_t outputPacketMaxSize_ = 0;
    std::unique_ptr<platform::AudioConverter> audioConverter_;
    platform::AudioStreamBasicDescription inputASBD_{};  // the format the converter and the mixer take
    uint64_t bytesPerFrame_ = 0;
    const std::vector<std::string> inputAudioChannels_;
    std::optional<RVMetadataGenerator> metadataGenerator_;
    std::deque<std::vector<uint8_t>> aacBufferList_;
    std::deque<std::vector<uint8_t>> aacBufferListUsed_;
    std::unique_ptr<RVPCMBufferMixer> pcmBufferMixer_;
    std::string lastInputChannelID_;
    platform::DispatchQueuePtr audioTimeSyncQueue_;
    std::map<std::string, std::vector<RVMetaData>> channelMetadataRecords_;
    double sourceFramesCarry_ = 0;
    std::map<std::string, uint64_t> lastPushEnd_;  // per channel: the stamp of its latest buffer
    uint64_t latestStamp_ = 0;
    std::optional<uint64_t> handedUntil_;  // end of the audio handed to the converter so far
    uint64_t droppedWhileWaiting_ = 0;
};
