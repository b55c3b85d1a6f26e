#pragma once
// The timestamps of a run of PCM and the number of frames that start at its presentation
// time. Copying it as a plain RVMetaData drops the count.
#include <cstdint>

#include <tidecast/encode/RVMetaData.h>

class RVPCMMetadata : public RVMetaData {
public:
    RVPCMMetadata() = default;
    // pts and dts from `metaData` (dts limited to pts), and the count.
    RVPCMMetadata(const RVMetaData& metaData, uint64_t frameCount)
        : RVMetaData(metaData.pts(), metaData.dts()), frameCount_(frameCount) {}

    uint64_t frameCount() const { return frameCount_; }
    void setFrameCount(uint64_t v) { frameCount_ = v; }

    bool operator==(const RVPCMMetadata&) const = default;

private:
    uint64_t frameCount_ = 0;
};
