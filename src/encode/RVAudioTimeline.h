#pragma once
// Timestamps for PCM that arrives without its own (a microphone's buffers, pushed as they
// come off the render thread). The first buffer is stamped with the session clock when it
// arrives; every later one with the time its first sample follows from the samples before
// it, so buffers that arrive in a burst (a render thread catching up after a late wake) keep
// the spacing of their audio instead of the spacing of their arrival.
//
// The count is re-anchored to the clock only when the audio has fallen behind the clock by
// more than kReanchorMs: audio that was lost or a source that paused (a stopped and
// restarted microphone). Audio ahead of the clock by more than kAheadToleranceMs (an anchor
// taken from a first buffer that came late, held up by the encoder's set-up or a busy
// machine, or a source faster than real time) slews back towards the clock by at most a
// quarter of the previous buffer's time per buffer, so stamps never go back and the audio
// does not stay ahead of the pictures for the whole stream. A change of sample rate carries on from the time
// reached; a buffer its owner stamped (follow) moves the timeline to where that buffer ends.
// Not thread-safe: its owner locks around it.
#include <cstdint>
#include <optional>

class RVAudioTimeline {
public:
    // Above the render thread's catch-up bound (half a second of missed cycles), so a burst
    // after a late wake never moves the anchor.
    static constexpr uint64_t kReanchorMs = 750;
    // Ahead of the clock by no more than this, the stamps stay on the samples.
    static constexpr uint64_t kAheadToleranceMs = 10;

    // The stamp, in the clock's milliseconds, of `frames` frames at `sampleRate` arriving at
    // `nowMs`. A rate that is not a positive number stamps the arrival and counts nothing.
    uint64_t stamp(uint64_t nowMs, uint64_t frames, double sampleRate);
    // A buffer of `frames` frames stamped `stampMs` by its owner: later stamps go on from its
    // end. Nothing for a rate that is not a positive number.
    void follow(uint64_t stampMs, uint64_t frames, double sampleRate);
    // How often the count was re-anchored after the first stamp.
    uint64_t reanchorCount() const { return reanchors_; }

private:
    std::optional<uint64_t> anchorMs_;
    uint64_t frames_ = 0;  // frames since the anchor
    double rate_ = 0;
    uint64_t reanchors_ = 0;
    double lastMs_ = 0;  // the previous buffer's time
};
