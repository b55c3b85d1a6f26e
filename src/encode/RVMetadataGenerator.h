#pragma once
// Timestamps for encoded packets: keeps the start time and frame count of every run of
// queued PCM (oldest first) and hands out the time of the next packet, consuming its frames.
// Only pts advances inside a run, always computed from the run's own start (so a long run
// does not drift by a truncated millisecond per packet); dts stays as the run had it.
// Not thread-safe: its owner locks around it.
#include <cstdint>
#include <deque>
#include <optional>

#include <tidecast/encode/RVMetaData.h>
#include "encode/RVPCMMetadata.h"

class RVMetadataGenerator {
public:
    explicit RVMetadataGenerator(uint32_t sampleRate) : sampleRate_(sampleRate) {}

    void addMetadata(const RVMetaData& metaData, uint64_t frameCount) {
        addPcmMetadata(RVPCMMetadata(metaData, frameCount));
    }
    void addPcmMetadata(const RVPCMMetadata& metaData) { runs_.push_back({metaData, metaData.pts(), 0}); }

    // The time of the first queued frame (dts limited to pts), then `frameCount` frames are
    // consumed; nothing when no run is queued.
    std::optional<RVMetaData> generateMetadataForFrameCount(uint64_t frameCount);
    // Forgets the last `frameCount` queued frames (audio that was never encoded).
    void dropNewestFrames(uint64_t frameCount);

    uint32_t sampleRate() const { return sampleRate_; }
    // The queued runs as they stand now.
    std::deque<RVPCMMetadata> PCMMetadataList() const;
    // Frames of all queued runs together.
    uint64_t queuedFrameCount() const;

private:
    struct Run {
        RVPCMMetadata current;
        uint64_t startPts;  // pts of the run's first frame as added
        uint64_t consumed;  // frames taken from its front
    };
    void advance(Run& run, uint64_t frames) const;

    std::deque<Run> runs_;
    uint32_t sampleRate_;
};
