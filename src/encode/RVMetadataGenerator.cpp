#include "encode/RVMetadataGenerator.h"

#include <numeric>

void RVMetadataGenerator::advance(RVPCMMetadata& run, uint64_t frames) const {
    const double ms = sampleRate_ ? double(frames) * 1000.0 / sampleRate_ : 0.0;
    run.setPts(static_cast<uint64_t>(ms + double(run.pts())));
    run.setFrameCount(run.frameCount() - frames);
}

std::optional<RVMetaData> RVMetadataGenerator::generateMetadataForFrameCount(uint64_t frameCount) {
    if (PCMMetadataList_.empty()) return std::nullopt;
    const RVPCMMetadata& first = PCMMetadataList_.front();
    RVMetaData result(first.pts(), first.dts());
    uint64_t left = frameCount;
    while (!PCMMetadataList_.empty() && left > 0) {
        RVPCMMetadata& run = PCMMetadataList_.front();
        if (run.frameCount() > left) {
            advance(run, left);
            left = 0;
        } else {
            left -= run.frameCount();
            PCMMetadataList_.pop_front();
        }
    }
    return result;
}

uint64_t RVMetadataGenerator::queuedFrameCount() const {
    return std::accumulate(PCMMetadataList_.begin(), PCMMetadataList_.end(), uint64_t(0),
                           [](uint64_t sum, const RVPCMMetadata& r) { return sum + r.frameCount(); });
}

void RVMetadataGenerator::dropNewestFrames(uint64_t frameCount) {
    while (frameCount > 0 && !PCMMetadataList_.empty()) {
        RVPCMMetadata& run = PCMMetadataList_.back();
        if (run.frameCount() > frameCount) {
            run.setFrameCount(run.frameCount() - frameCount);
            return;
        }
        frameCount -= run.frameCount();
        PCMMetadataList_.pop_back();
    }
}
