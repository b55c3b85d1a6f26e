#pragma once
// How video is encoded: profile level, expected source frame rate (pictures per second),
// keyframe interval (pictures), average bitrate (bits per second), encoder type and picture
// size (pixels, width x height: a portrait stream is taller than wide). A value type.
//
// The constructor (the designated initialiser) rounds the size up to multiples of 16 and
// validates against the profile level's limits, throwing platform::Exception on an invalid
// combination. Setters store values unchanged and never validate; copy() re-runs the
// designated initialiser, so it rounds and validates again. (A plain C++ copy copies the
// fields as they are.)
#include <cstdint>
#include <string>

#include <tidecast/Export.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/encode/RVStreamingQualities.h>

// The names of the platform::Exception the library throws for a value out of its range (a
// size or rate beyond the profile level's limits) and for any other invalid argument. The
// texts are the phone platform's exception names, which these errors have always carried in
// logs and records; here they are just names: catch platform::Exception (a std::exception
// whose what() is "<name>: <reason>") and compare its name() with these.
inline constexpr const char* RVRangeException = "NSRangeException";
inline constexpr const char* RVInvalidArgumentException = "NSInvalidArgumentException";

// A size in pixels (width, height) as two doubles.
struct TIDECAST_API RVSize {
    double width = 0;
    double height = 0;
    bool operator==(const RVSize&) const = default;
};

class TIDECAST_API RVVideoStreamingConfiguration {
public:
    // Encoder types, both x264: 0 through the library's file writer (libavformat), the way
    // the phone design used its asset writer; 1 driven picture by picture (its compression
    // session). Both take the same pictures (RVStreamingSession::pushPixelBuffer).
    static constexpr uint64_t kEncoderTypeAssetWriter = 0;
    static constexpr uint64_t kEncoderTypeCompressionSession = 1;

    // Throws platform::Exception RVRangeException or RVInvalidArgumentException (see validate()).
    RVVideoStreamingConfiguration(RVSize videoSize, uint64_t expectedSourceVideoFrameRate,
                                  uint64_t videoMaxKeyframeInterval, uint64_t averageVideoBitRate,
                                  std::string videoProfileLevel, uint64_t videoEncoderType = 0);

    // A preset by quality key (RVStreamingQualities.h); an unknown key throws
    // RVInvalidArgumentException. Every preset is portrait, 24 pictures/s, a keyframe at
    // least every 72 pictures, H.264 Baseline 3.1, encoder type 0: low1..3 272 x 480 at 128,
    // 256, 512 kbit/s; medium1..3 368 x 640 at 512, 768, 1024 kbit/s; high1..3 720 x 1280 at
    // 1024, 1280, 1536 kbit/s (1 kbit = 1024 bits).
    static RVVideoStreamingConfiguration configurationWithVideoQuality(const std::string& quality);
    // The medium2 preset: portrait 368 x 640, 24 pictures/s, 768 kbit/s.
    static RVVideoStreamingConfiguration defaultConfiguration();

    // True when the configuration is within its profile level's limits; throws otherwise
    // (size first, then bitrate, keyframe interval, frame rate).
    bool validate() const;

    // A new configuration through the designated initialiser from the current values.
    RVVideoStreamingConfiguration copy() const;

    // One of RVVideoProfileLevels.h.
    const std::string& videoProfileLevel() const { return videoProfileLevel_; }
    void setVideoProfileLevel(std::string v) { videoProfileLevel_ = std::move(v); }
    // Pictures per second the source delivers.
    uint64_t expectedSourceVideoFrameRate() const { return expectedSourceVideoFrameRate_; }
    void setExpectedSourceVideoFrameRate(uint64_t v) { expectedSourceVideoFrameRate_ = v; }
    uint64_t videoFrameRate() const { return expectedSourceVideoFrameRate_; }
    void setVideoFrameRate(uint64_t v) { expectedSourceVideoFrameRate_ = v; }
    // The most pictures from one keyframe to the next (a count of pictures, not a time:
    // 72 at 24 pictures/s is 3 s); validation wants it at least the frame rate.
    uint64_t videoMaxKeyframeInterval() const { return videoMaxKeyframeInterval_; }
    void setVideoMaxKeyframeInterval(uint64_t v) { videoMaxKeyframeInterval_ = v; }
    // Bits per second.
    uint64_t averageVideoBitRate() const { return averageVideoBitRate_; }
    void setAverageVideoBitRate(uint64_t v) { averageVideoBitRate_ = v; }
    uint64_t videoBitRate() const { return averageVideoBitRate_; }
    void setVideoBitRate(uint64_t v) { averageVideoBitRate_ = v; }
    uint64_t videoEncoderType() const { return videoEncoderType_; }
    void setVideoEncoderType(uint64_t v) { videoEncoderType_ = v; }
    RVSize videoSize() const { return videoSize_; }
    // Stores the size as given: no rounding, no validation.
    void setVideoSize(RVSize v) { videoSize_ = v; }

    bool isEqualToVideoStreamingConfiguration(const RVVideoStreamingConfiguration& other) const;
    bool operator==(const RVVideoStreamingConfiguration& other) const {
        return isEqualToVideoStreamingConfiguration(other);
    }

    std::string description() const;

private:
    std::string videoProfileLevel_;
    uint64_t expectedSourceVideoFrameRate_ = 0;
    uint64_t videoMaxKeyframeInterval_ = 0;
    uint64_t averageVideoBitRate_ = 0;
    uint64_t videoEncoderType_ = 0;
    RVSize videoSize_;
};
