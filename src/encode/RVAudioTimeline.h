#pragma once
// Timestamps for PCM that arrives without its own (a microphone's buffers, pushed as they
// come off the render thread). The first buffer is stamped with the session clock when it
// arrives; every later one with the time its first sample follows from the samples before
// it, so buffers that arrive in a burst (a render thread catching up after a late wake) keep
// the spacing of their audio instead of the spacing of their arrival.
//
// The stamps follow the clock both ways, and a stamp never goes back:
//  - Behind: a source that comes back after a gap brings at most kCatchUpMs of audio at once
//    (the audio engine renders no more of the cycles it missed), so its audio never starts
//    further back than that; what is older was lost, and the stamps step forward over it. A
//    source that stays behind by more than kBehindToleranceMs for kBehindConfirmMs of the
//    clock (a slow source clock, audio lost while the buffers kept coming) steps forward by
//    the least it was behind meanwhile. A forward step is a gap in the audio, which a
//    decoder fills; a burst of late buffers, whose lag shrinks as it is read, is no reason
//    to step.
//  - Ahead: audio ahead of the clock by more than kAheadToleranceMs (an anchor taken from a
//    first buffer that came late, held up by the encoder's set-up or a busy machine, or a
//    source faster than real time) slews back towards the clock by at most a quarter of the
//    previous buffer's time per buffer, so its frames stay at least three quarters of their
//    length apart.
// So a source on time, a source clock a few hundred ppm off and a render thread that stalled
// beyond its catch-up all stay within 100 ms of the clock.
// A change of sample rate carries on from the time reached; a buffer its owner stamped
// (follow) moves the timeline to where that buffer ends. Rates the audio path cannot use
// (platform::AudioConverter::isUsableSampleRate) count nothing. Not thread-safe: its owner
// locks around it.
#include <cstdint>
#include <optional>

class RVAudioTimeline {
public:
    // The most audio a source brings at once after a gap: the audio engine's render thread
    // renders at most half a second of the cycles it missed when it wakes late.
    static constexpr uint64_t kCatchUpMs = 500;
    // Behind by more than this for kBehindConfirmMs of the clock: the stamps step forward.
    static constexpr uint64_t kBehindToleranceMs = 40;
    static constexpr uint64_t kBehindConfirmMs = 100;
    // Ahead of the clock by no more than this, the stamps stay on the samples.
    static constexpr uint64_t kAheadToleranceMs = 10;

    // The stamp, in the clock's milliseconds, of `frames` frames at `sampleRate` arriving at
    // `nowMs`. A rate the audio path cannot use stamps the arrival and counts nothing.
    uint64_t stamp(uint64_t nowMs, uint64_t frames, double sampleRate);
    // A buffer of `frames` frames stamped `stampMs` by its owner: later stamps go on from its
    // end. Nothing for a rate the audio path cannot use.
    void follow(uint64_t stampMs, uint64_t frames, double sampleRate);
    // How often the stamps stepped forward over audio that was lost or late.
    uint64_t forwardStepCount() const { return forwardSteps_; }

private:
    void anchorAt(uint64_t ms);
    uint64_t reached() const;

    std::optional<uint64_t> anchorMs_;
    uint64_t frames_ = 0;  // frames since the anchor
    double rate_ = 0;
    double lastMs_ = 0;        // the previous buffer's time
    uint64_t lastStamp_ = 0;   // the previous stamp: no later one comes before it
    std::optional<uint64_t> behindSinceMs_;  // when the audio fell behind by more than the tolerance
    uint64_t leastBehindMs_ = 0;             // the least it was behind since then
    uint64_t forwardSteps_ = 0;
};
