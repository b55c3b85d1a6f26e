/*
 * Holds the settings for a streamed H.264 video: size, frame rate, keyframe interval, average
 * bitrate, profile level and encoder type. It checks them against the caps of the chosen profile
 * level. The constructor rounds each side up to a multiple of 16 and validates at once, throwing
 * platform::Exception on the first rule broken. Named quality presets build configurations with
 * fixed sizes and bitrates, a frame rate of 24 and a keyframe interval of 72.
 */
#include <tidecast/encode/RVVideoStreamingConfiguration.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/printf.h>

#include <tidecast/platform/runtime/Error.h>

namespace {

// Per-level caps: the longer and shorter frame side, the average bitrate and the frame rate.
struct LevelLimits {
    double longSide;
    double shortSide;
    uint64_t bitrate;
    uint64_t frameRate;
};

// Looks the level name up in a fixed table; an unknown name gets all-zero limits, so any positive
// side, bitrate or frame rate then fails validation.
LevelLimits limitsFor(const std::string& level) {
    struct Row {
        std::string_view name;
        LevelLimits limits;
    };
    // Sides are compared as long and short, so a 1280 by 720 cap accepts landscape and portrait
    // alike; the three auto-level names share the largest caps in the table.
    static constexpr std::array<Row, 12> rows = {{
        {AVVideoProfileLevelH264Baseline30, {720, 480, 10485760, 30}},
        {AVVideoProfileLevelH264Main30, {720, 480, 10485760, 30}},
        {AVVideoProfileLevelH264Baseline31, {1280, 720, 14680064, 30}},
        {AVVideoProfileLevelH264Main31, {1280, 720, 14680064, 30}},
        {AVVideoProfileLevelH264Main32, {1280, 1024, 20971520, 30}},
        {AVVideoProfileLevelH264High40, {1920, 1080, 26214400, 30}},
        {AVVideoProfileLevelH264Baseline41, {1920, 1088, 52428800, 30}},
        {AVVideoProfileLevelH264Main41, {1920, 1088, 52428800, 30}},
        {AVVideoProfileLevelH264High41, {1920, 1088, 52428800, 30}},
        {AVVideoProfileLevelH264BaselineAutoLevel, {1920, 1088, 52428800, 30}},
        {AVVideoProfileLevelH264MainAutoLevel, {1920, 1088, 52428800, 30}},
        {AVVideoProfileLevelH264HighAutoLevel, {1920, 1088, 52428800, 30}},
    }};
    for (const auto& r : rows)
        if (r.name == level) return r.limits;
    return {0, 0, 0, 0};
}

// For example, 270 becomes 272 and 480 stays 480; a NaN stays NaN and is rejected in validate.
double roundUpTo16(double v) { return std::ceil(v / 16.0) * 16.0; }

// A named quality: width, height and average bitrate, passed straight to the constructor.
struct Preset {
    std::string_view key;
    double width;
    double height;
    uint64_t bitrate;
};

// Each preset is built at Baseline 3.1, whose 1280 by 720 cap holds the largest one (720 by 1280,
// compared as short and long side). Every preset bitrate stays below that level's cap, and every
// side is already a multiple of 16.
constexpr std::array<Preset, 9> kPresets = {{
    {kRVVideoStreamingQualityLow1, 272, 480, 128 * 1024},
    {kRVVideoStreamingQualityLow2, 272, 480, 256 * 1024},
    {kRVVideoStreamingQualityLow3, 272, 480, 512 * 1024},
    {kRVVideoStreamingQualityMedium1, 368, 640, 512 * 1024},
    {kRVVideoStreamingQualityMedium2, 368, 640, 768 * 1024},
    {kRVVideoStreamingQualityMedium3, 368, 640, 1024 * 1024},
    {kRVVideoStreamingQualityHigh1, 720, 1280, 1024 * 1024},
    {kRVVideoStreamingQualityHigh2, 720, 1280, 1280 * 1024},
    {kRVVideoStreamingQualityHigh3, 720, 1280, 1536 * 1024},
}};

}  // namespace

// The size is rounded before validation, so a 1270 by 710 request is checked and stored as 1280 by
// 720; validate() throws on any failure, and its return value is not used here.
RVVideoStreamingConfiguration::RVVideoStreamingConfiguration(RVSize videoSize, uint64_t expectedSourceVideoFrameRate,
                                                             uint64_t videoMaxKeyframeInterval,
                                                             uint64_t averageVideoBitRate,
                                                             std::string videoProfileLevel, uint64_t videoEncoderType)
    : videoProfileLevel_(std::move(videoProfileLevel)),
      expectedSourceVideoFrameRate_(expectedSourceVideoFrameRate),
      videoMaxKeyframeInterval_(videoMaxKeyframeInterval),
      averageVideoBitRate_(averageVideoBitRate),
      videoEncoderType_(videoEncoderType),
      videoSize_{roundUpTo16(videoSize.width), roundUpTo16(videoSize.height)} {
    validate();
}

// A keyframe interval of 72 keeps validate's rule that it not be smaller than the frame rate of
// 24; an unknown quality name throws rather than falling back to a default.
RVVideoStreamingConfiguration RVVideoStreamingConfiguration::configurationWithVideoQuality(const std::string& quality) {
    for (const auto& p : kPresets) {
        if (p.key == quality)
            return RVVideoStreamingConfiguration({p.width, p.height}, 24, 72, p.bitrate,
                                                 AVVideoProfileLevelH264Baseline31, 0);
    }
    throw platform::Exception("NSInvalidArgumentException",
                              fmt::sprintf("Video streaming quality(%s) is not one of the video quality presets",
                                           quality));
}

// The Medium2 preset: 368 by 640 at a bitrate of 768 * 1024.
RVVideoStreamingConfiguration RVVideoStreamingConfiguration::defaultConfiguration() {
    return configurationWithVideoQuality(kRVVideoStreamingQualityMedium2);
}

// Checks size, bitrate, keyframe interval and frame rate in that order and throws on the first
// failure, so it never returns false and reports only one broken rule.
bool RVVideoStreamingConfiguration::validate() const {
    const LevelLimits lim = limitsFor(videoProfileLevel_);
    const double longSide = std::max(videoSize_.width, videoSize_.height);
    const double shortSide = std::min(videoSize_.width, videoSize_.height);
    // A negative or not-a-number side can never be encoded; it fails like an oversized one.
    const bool unusable = !std::isfinite(videoSize_.width) || !std::isfinite(videoSize_.height) ||
                          videoSize_.width < 0 || videoSize_.height < 0;
    // For example, 1920 by 1080 under Baseline 3.1 has a long side of 1920, which exceeds 1280, so
    // this throws with both ranges in the message.
    if (unusable || longSide > lim.longSide || shortSide > lim.shortSide) {
        throw platform::Exception("NSRangeException",
                                  fmt::sprintf("Range(%.0f, %.0f) out of current profile level's max value(%.0f, %.0f)",
                                               longSide, shortSide, lim.longSide, lim.shortSide));
    }
    if (averageVideoBitRate_ > lim.bitrate) {
        throw platform::Exception(
            "NSInvalidArgumentException",
            fmt::sprintf("Video bitrate(%lu) can not be larger than current profile level's max value(%lu)",
                         averageVideoBitRate_, lim.bitrate));
    }
    // The keyframe interval may not be below the frame rate: a rate of 30 with an interval of 29
    // throws.
    if (videoMaxKeyframeInterval_ < expectedSourceVideoFrameRate_) {
        throw platform::Exception("NSInvalidArgumentException",
                                  "Video max keyframe interval can not be smaller than video frame rate");
    }
    if (expectedSourceVideoFrameRate_ > lim.frameRate) {
        throw platform::Exception(
            "NSInvalidArgumentException",
            fmt::sprintf("Video frame rate(%lu) can not be larger than current profile level's max value(%lu)",
                         expectedSourceVideoFrameRate_, lim.frameRate));
    }
    return true;
}

// Copies by running the constructor again, so the copy is rounded, which changes nothing for sides
// already at multiples of 16, and validated anew; it can throw just as construction can.
RVVideoStreamingConfiguration RVVideoStreamingConfiguration::copy() const {
    return RVVideoStreamingConfiguration(videoSize_, expectedSourceVideoFrameRate_, videoMaxKeyframeInterval_,
                                         averageVideoBitRate_, videoProfileLevel_, videoEncoderType_);
}

// Compares every setting field by field; the size doubles compare exactly.
bool RVVideoStreamingConfiguration::isEqualToVideoStreamingConfiguration(
    const RVVideoStreamingConfiguration& other) const {
    return videoSize_.width == other.videoSize_.width && videoSize_.height == other.videoSize_.height &&
           averageVideoBitRate_ == other.averageVideoBitRate_ &&
           expectedSourceVideoFrameRate_ == other.expectedSourceVideoFrameRate_ &&
           videoMaxKeyframeInterval_ == other.videoMaxKeyframeInterval_ &&
           videoProfileLevel_ == other.videoProfileLevel_ && videoEncoderType_ == other.videoEncoderType_;
}

// Builds a one-line text for logs; only the two known encoder-type constants get a name, and any
// other value prints as unspecified.
std::string RVVideoStreamingConfiguration::description() const {
    std::string s = "video stream config";
    s += fmt::sprintf(":videosize(%lfX%lf)", videoSize_.width, videoSize_.height);
    s += fmt::sprintf(":expectedSourceVideoFrameRate(%s)", std::to_string(expectedSourceVideoFrameRate_));
    s += fmt::sprintf(":videoMaxKeyframeInterval(%s)", std::to_string(videoMaxKeyframeInterval_));
    s += fmt::sprintf(":averageVideoBitRate(%s)", std::to_string(averageVideoBitRate_));
    s += fmt::sprintf(":videoProfileLevel(%s)", videoProfileLevel_);
    switch (videoEncoderType_) {
        case kEncoderTypeAssetWriter: s += ":videoEncoderType(AVFoundation)"; break;
        case kEncoderTypeCompressionSession: s += ":videoEncoderType(VideoToolbox)"; break;
        default: s += ":videoEncoderType(unspecified)"; break;
    }
    return s;
}
