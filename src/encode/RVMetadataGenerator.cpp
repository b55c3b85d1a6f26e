/*
 * Implements the run queue described in the header: packets consume frames from the front run,
 * dropped audio is trimmed from the back, and the remaining frames are summed.
 */
#include "encode/RVMetadataGenerator.h"

#include <numeric>

void RVMetadataGenerator::advance(Run& run, uint64_t frames) const {
    run.consumed += frames;
    // Example: at 44100 Hz, after 2048 consumed frames 2048 * 1000 / 44100 = 46.44, so pts is
    // startPts + 46, truncated once from the start. A zero rate keeps pts at startPts.
    const double ms = sampleRate_ ? double(run.consumed) * 1000.0 / sampleRate_ : 0.0;
    run.current.setPts(static_cast<uint64_t>(ms + double(run.startPts)));
    // Only pts and the frame count change here; dts keeps its value from when the run was added.
    run.current.setFrameCount(run.current.frameCount() - frames);
}

std::optional<RVMetaData> RVMetadataGenerator::generateMetadataForFrameCount(uint64_t frameCount) {
    if (runs_.empty()) return std::nullopt;
    const RVPCMMetadata& first = runs_.front().current;
    // The result is captured before any frames are consumed, so it is the first frame's time.
    // Asking for more frames than are queued empties the queue and still returns that time.
    RVMetaData result(first.pts(), first.dts());
    uint64_t left = frameCount;
    while (!runs_.empty() && left > 0) {
        Run& run = runs_.front();
        // Uses a strict comparison, so a run that is exactly used up is popped instead of being
        // left with 0 frames.
        if (run.current.frameCount() > left) {
            advance(run, left);
            left = 0;
        } else {
            left -= run.current.frameCount();
            runs_.pop_front();
        }
    }
    return result;
}

void RVMetadataGenerator::dropNewestFrames(uint64_t frameCount) {
    while (frameCount > 0 && !runs_.empty()) {
        RVPCMMetadata& run = runs_.back().current;
        // Trims the newest run; dropping more frames than are queued empties the queue.
        if (run.frameCount() > frameCount) {
            run.setFrameCount(run.frameCount() - frameCount);
            return;
        }
        frameCount -= run.frameCount();
        runs_.pop_back();
    }
}

std::deque<RVPCMMetadata> RVMetadataGenerator::PCMMetadataList() const {
    std::deque<RVPCMMetadata> list;
    for (const auto& r : runs_) list.push_back(r.current);
    return list;
}

uint64_t RVMetadataGenerator::queuedFrameCount() const {
    return std::accumulate(runs_.begin(), runs_.end(), uint64_t(0),
                           [](uint64_t sum, const Run& r) { return sum + r.current.frameCount(); });
}
