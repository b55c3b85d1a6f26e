#pragma once
// What the adaptive bitrate controller needs from the streaming session it adapts: the
// average bitrate of its current video streaming configuration, and a reload of that
// configuration with another average bitrate. The core streaming session implements it;
// the controllers hold it weakly.
#include <cstdint>
#include <optional>

struct RVAdaptiveStreamingSessionProtocol {
    virtual ~RVAdaptiveStreamingSessionProtocol() = default;
    // The current video streaming configuration's average bitrate (bits per second), or
    // nothing for a session without video.
    virtual std::optional<uint64_t> videoStreamingAverageBitRate() const = 0;
    // Reloads the video streaming configuration as a copy of the current one whose average
    // bitrate is `averageVideoBitRate`. Called on the queue that delivers stream briefs;
    // the new bitrate must read back from videoStreamingAverageBitRate() once this returns
    // (the encoder work may follow later on the session's own queue).
    virtual void reloadVideoStreamingAverageBitRate(uint64_t averageVideoBitRate) = 0;
};
