#pragma once
// What the stream data collector reads from the sending buffer. The RTMP session hands its
// buffer to the collector through this interface (the buffer implements it, or the session
// wraps it); the collector holds it weakly.
#include <cstdint>

struct RVSendingBufferCounts {
    virtual ~RVSendingBufferCounts() = default;
    // FLV tags queued now.
    virtual uint64_t currentCount() const = 0;
    // Bytes of the tags queued now.
    virtual uint64_t totalBytes() const = 0;
    // Capacity in tags.
    virtual uint64_t maxCount() const = 0;
    // Frames dropped since the last reset.
    virtual uint64_t droppedVideoFrameCount() const = 0;
    virtual uint64_t droppedAudioFrameCount() const = 0;
    virtual void resetDroppedFrameCount() = 0;

    struct DroppedFrames {
        uint64_t video = 0;
        uint64_t audio = 0;
    };
    // Reads both dropped counts and resets them. A buffer that can do this under its own lock
    // should override it, so that a drop between the read and the reset is not lost.
    virtual DroppedFrames takeDroppedFrameCounts() {
        DroppedFrames d{droppedVideoFrameCount(), droppedAudioFrameCount()};
        resetDroppedFrameCount();
        return d;
    }
};
