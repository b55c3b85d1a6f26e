#pragma once
// Timestamps for encoded packets: keeps the start time and frame count of every run of
// queued PCM (oldest first) and hands out the time of the next packet, consuming its frames.
// Only pts advances inside a run; dts stays as the run had it. Not thread-safe: its owner
// locks around it.
#include <cstdint>
#include <deque>
#include <optional>

#include "encode/RVMetaData.h"
#include "encode/RVPCMMetadata.h"

class RVMetadataGenerator {
public:
    explicit RVMetadataGenerator(uint32_t sampleRate) : sampleRate_(sampleRate) {}

    void addMetadata(const RVMetaData& metaData, uint64_t frameCount) {
        PCMMetadataList_.emplace_back(metaData, frameCount);
    }
    void addPcmMetadata(const RVPCMMetadata& metaData) { PCMMetadataList_.push_back(metaData); }

    // The time of the first queued frame (dts limited to pts), then `frameCount` frames are
    // consumed; nothing when no run is queued.
    std::optional<RVMetaData> generateMetadataForFrameCount(uint64_t frameCount);

    // Forgets the last `frameCount` queued frames (audio that was never encoded).
    void dropNewestFrames(uint64_t frameCount);

    uint32_t sampleRate() const { return sampleRate_; }
    const std::deque<RVPCMMetadata>& PCMMetadataList() const { return PCMMetadataList_; }
    // Frames of all queued runs together.
    uint64_t queuedFrameCount() const;

private:
    // The run's pts moved on by `frames`.
    void advance(RVPCMMetadata& run, uint64_t frames) const;

    std::deque<RVPCMMetadata> PCMMetadataList_;
    uint32_t sampleRate_;
};
