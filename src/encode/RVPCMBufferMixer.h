#pragma once
// Collects 16-bit PCM from several input channels on one timeline, in chunks of a fixed size
// (one AAC frame's worth each), and mixes audio that arrives for a time already covered into
// the queued samples.
//  - appendAudioBuffer puts bytes at the end of the timeline (which starts at
//    lowerBoundTimestamp, the time of the first queued byte).
//  - mixAudioBuffer mixes a buffer into the queued chunks from the start of the chunk that
//    holds its time, and appends what runs past the queued data; it answers the time and
//    frame count of what it appended, if anything. While the list is empty or holds one
//    chunk with room left, it appends instead.
//  - firstDataWithASBD hands out the first chunk once it is full (or a later one exists).
// Durations are frames x 1000 / sample rate in ms, truncated per chunk. Samples are mixed
// with a saturating formula that keeps the result in 16 bits. Not thread-safe: its owner
// locks around it. A chunk size of 0 or less stores nothing.
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "encode/RVPCMMetadata.h"
#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>

// A position inside the mixer: chunk index and byte offset in it.
struct RVAudioDataLocation {
    uint32_t index = 0;
    uint32_t offset = 0;
    bool operator==(const RVAudioDataLocation&) const = default;
};

class RVPCMBufferMixer {
public:
    static constexpr uint64_t kUnsetTimestamp = std::numeric_limits<uint64_t>::max();

    explicit RVPCMBufferMixer(int32_t bytesPerPacket);

    void appendAudioBuffer(const platform::AudioBuffer& buffer, uint64_t timestamp);
    std::optional<RVPCMMetadata> mixAudioBuffer(const platform::AudioBuffer& buffer, uint64_t timestamp,
                                                const platform::AudioStreamBasicDescription& asbd);
    std::optional<std::vector<uint8_t>> firstDataWithASBD(const platform::AudioStreamBasicDescription& asbd);
    RVAudioDataLocation locateBufferDataWithTimestamp(uint64_t timestamp,
                                                      const platform::AudioStreamBasicDescription& asbd) const;

    // The saturating mix of a queued sample `h` and an incoming sample `l`.
    static int16_t mixSample(int16_t h, int16_t l);

    int32_t bytesPerPacket() const { return bytesPerPacket_; }
    int32_t lastDataBytesRemain() const { return lastDataBytesRemain_; }
    int32_t channelNum() const { return channelNum_; }
    uint64_t lowerBoundTimestamp() const { return lowerBoundTimestamp_; }
    size_t chunkCount() const { return bufferList_.size(); }
    const std::deque<std::vector<uint8_t>>& bufferList() const { return bufferList_; }

private:
    size_t filledLength(size_t index) const;
    static uint64_t durationMs(size_t bytes, const platform::AudioStreamBasicDescription& asbd);

    int32_t bytesPerPacket_;
    int32_t lastDataBytesRemain_ = 0;
    std::deque<std::vector<uint8_t>> bufferList_;
    int32_t channelNum_ = 1;
    uint64_t lowerBoundTimestamp_ = kUnsetTimestamp;
};
