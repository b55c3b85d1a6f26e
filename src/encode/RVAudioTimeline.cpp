#include "encode/RVAudioTimeline.h"

#include <algorithm>
#include <cmath>

void RVAudioTimeline::follow(uint64_t stampMs, uint64_t frames, double sampleRate) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return;
    anchorMs_ = stampMs;
    frames_ = frames;
    rate_ = sampleRate;
    lastMs_ = 0;  // the next stamp goes on from the owner's exactly
}

uint64_t RVAudioTimeline::stamp(uint64_t nowMs, uint64_t frames, double sampleRate) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return nowMs;
    auto reached = [&] { return *anchorMs_ + static_cast<uint64_t>(static_cast<double>(frames_) * 1000.0 / rate_); };
    if (!anchorMs_) {
        anchorMs_ = nowMs;
    } else if (sampleRate != rate_) {
        anchorMs_ = reached();
        frames_ = 0;
    }
    rate_ = sampleRate;
    uint64_t at = reached();
    if (nowMs > at + kReanchorMs) {
        anchorMs_ = nowMs;
        frames_ = 0;
        at = nowMs;
        ++reanchors_;
    } else if (at > nowMs + kAheadToleranceMs) {
        const auto step = std::min(at - nowMs - kAheadToleranceMs, static_cast<uint64_t>(lastMs_ / 4));
        if (step > 0) {
            at -= step;
            anchorMs_ = at;
            frames_ = 0;
        }
    }
    frames_ += frames;
    lastMs_ = static_cast<double>(frames) * 1000.0 / sampleRate;
    return at;
}
