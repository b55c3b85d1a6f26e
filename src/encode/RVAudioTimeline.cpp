#include "encode/RVAudioTimeline.h"

#include <algorithm>

#include "platform/media/AudioConverter.h"

void RVAudioTimeline::anchorAt(uint64_t ms) {
    anchorMs_ = ms;
    frames_ = 0;
}

uint64_t RVAudioTimeline::reached() const {
    return *anchorMs_ + static_cast<uint64_t>(static_cast<double>(frames_) * 1000.0 / rate_);
}

void RVAudioTimeline::follow(uint64_t stampMs, uint64_t frames, double sampleRate) {
    if (!platform::AudioConverter::isUsableSampleRate(sampleRate)) return;
    anchorAt(stampMs);
    frames_ = frames;
    rate_ = sampleRate;
    lastMs_ = 0;  // the next stamp goes on from the owner's exactly
    lastStamp_ = reached();  // and never inside the owner's buffer
    behindSinceMs_.reset();
}

uint64_t RVAudioTimeline::stamp(uint64_t nowMs, uint64_t frames, double sampleRate) {
    if (!platform::AudioConverter::isUsableSampleRate(sampleRate)) return nowMs;
    if (!anchorMs_) {
        anchorAt(nowMs);
        lastStamp_ = nowMs;
    } else if (sampleRate != rate_) {
        anchorAt(reached());
    }
    rate_ = sampleRate;
    uint64_t at = reached();

    // Audio older than a catch-up's worth was lost: the stamps step over it.
    if (nowMs > at + kCatchUpMs) {
        at = nowMs - kCatchUpMs;
        anchorAt(at);
        ++forwardSteps_;
    }
    const uint64_t behind = nowMs > at ? nowMs - at : 0;
    if (behind > kBehindToleranceMs) {
        // Behind for a while, not only while a burst is read: step forward by the least it
        // was behind meanwhile, which leaves no buffer of that while ahead of the clock.
        if (!behindSinceMs_) {
            behindSinceMs_ = nowMs;
            leastBehindMs_ = behind;
        }
        leastBehindMs_ = std::min(leastBehindMs_, behind);
        if (nowMs - *behindSinceMs_ >= kBehindConfirmMs) {
            at += leastBehindMs_;
            anchorAt(at);
            ++forwardSteps_;
            behindSinceMs_.reset();
        }
    } else {
        behindSinceMs_.reset();
        if (at > nowMs + kAheadToleranceMs) {
            // Never before the previous stamp, which a buffer its owner stamped may have set.
            const uint64_t slewed = std::max(
                at - std::min(at - nowMs - kAheadToleranceMs, static_cast<uint64_t>(lastMs_ / 4)), lastStamp_);
            if (slewed != at) {
                at = slewed;
                anchorAt(at);
            }
        }
    }
    frames_ += frames;
    lastMs_ = static_cast<double>(frames) * 1000.0 / sampleRate;
    lastStamp_ = at;
    return at;
}
