#pragma once
// How video is encoded: profile level, expected source frame rate, keyframe interval,
// average bitrate, encoder type and picture size. A value type.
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
// texts are the names these errors have always carried in logs and records.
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
    // Encoder types.
    static constexpr uint64_t kEncoderTypeAssetWriter = 0;
    static constexpr uint64_t kEncoderTypeCompressionSession = 1;

    // Throws platform::Exception RVRangeException or RVInvalidArgumentException (see validate()).
    RVVideoStreamingConfiguration(RVSize videoSize, uint64_t expectedSourceVideoFrameRate,
                                  uint64_t videoMaxKeyframeInterval, uint64_t averageVideoBitRate,
                                  std::string videoProfileLevel, uint64_t videoEncoderType = 0);

    // A preset by quality key; an unknown key throws RVInvalidArgumentException.
    static RVVideoStreamingConfiguration configurationWithVideoQuality(const std::string& quality);
    // The medium2 preset.
    static RVVideoStreamingConfiguration defaultConfiguration();

    // True when the configuration is within its profile level's limits; throws otherwise
    // (size first, then bitrate, keyframe interval, frame rate).
    bool validate() const;

    // A new configuration through the designated initialiser from the current values.
    RVVideoStreamingConfiguration copy() const;

    const std::string& videoProfileLevel() const { return videoProfileLevel_; }
    void setVideoProfileLevel(std::string v) { videoProfileLevel_ = std::move(v); }
    uint64_t expectedSourceVideoFrameRate() const { return expectedSourceVideoFrameRate_; }
    void setExpectedSourceVideoFrameRate(uint64_t v) { expectedSourceVideoFrameRate_ = v; }
    uint64_t videoFrameRate() const { return expectedSourceVideoFrameRate_; }
    void setVideoFrameRate(uint64_t v) { expectedSourceVideoFrameRate_ = v; }
    uint64_t videoMaxKeyframeInterval() const { return videoMaxKeyframeInterval_; }
    void setVideoMaxKeyframeInterval(uint64_t v) { videoMaxKeyframeInterval_ = v; }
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
