#pragma once
// Timed media samples: a picture or PCM with its timing (media times as value/timescale
// pairs) and its format description.
//
// A SampleBuffer is immutable once made and shared by reference. It carries one of:
//  - an image: a PixelBuffer with its timing (camera frames, frames pushed by an application);
//  - audio: PCM or other audio bytes with their AudioStreamBasicDescription and a sample count;
//  - encoded data: the bytes of one coded sample (an H.264 access unit as 4-byte big-endian
//    length-prefixed NAL units, one AAC frame, ...), its format description (for H.264 the
//    parameter sets SPS and PPS, for AAC the AudioSpecificConfig as the magic cookie), its
//    timing and whether it is a key frame (sync sample).
// An encoder that failed to produce a sample hands out an encoded sample without data
// (isDataReady() false): reading its bytes fails, which is how a failed encode shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>
#include <tidecast/platform/media/PixelBuffer.h>

namespace platform {

// A rational time value / timescale seconds; flags as the platform defines them.
struct TIDECAST_API SampleTime {
    enum Flags : uint32_t {
        kValid = 1u << 0,
        kHasBeenRounded = 1u << 1,
        kPositiveInfinity = 1u << 2,
        kNegativeInfinity = 1u << 3,
        kIndefinite = 1u << 4,
    };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;  // 0: the invalid time

    static SampleTime make(int64_t value, int32_t timescale) {
        return timescale > 0 ? SampleTime{value, timescale, kValid} : SampleTime{};
    }
    static SampleTime invalid() { return {}; }
    bool isValid() const { return (flags & kValid) != 0; }
    bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
    }
    // value / timescale; 0 for a time that is not numeric.
    double seconds() const { return isNumeric() ? static_cast<double>(value) / timescale : 0.0; }
    // The same instant in another timescale, rounded towards zero (invalid stays invalid).
    SampleTime convertScale(int32_t newTimescale) const;

    friend bool operator==(const SampleTime&, const SampleTime&) = default;
};

struct TIDECAST_API SampleTimingInfo {
    SampleTime duration;
    SampleTime presentationTimeStamp;
    SampleTime decodeTimeStamp;

    friend bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

enum class MediaType { kVideo, kAudio };

// Media type, sub-type and what a decoder needs to start.
class TIDECAST_API FormatDescription {
public:
    static constexpr uint32_t kCodecH264 = fourCharCode("avc1");

    // Raw images of a pixel format.
    static std::shared_ptr<const FormatDescription> createForImage(OSType pixelFormat, int width, int height);
    // H.264: dimensions and the parameter sets (SPS first, then PPS), each without a start
    // code or length prefix; NAL units in the samples carry `nalUnitHeaderLength`-byte
    // big-endian lengths.
    static std::shared_ptr<const FormatDescription> createForH264(int width, int height,
                                                                  std::vector<std::vector<uint8_t>> parameterSets,
                                                                  int nalUnitHeaderLength = 4);
    // Audio: the stream description and an optional magic cookie (AudioSpecificConfig).
    static std::shared_ptr<const FormatDescription> createForAudio(const AudioStreamBasicDescription& asbd,
                                                                   std::vector<uint8_t> magicCookie = {});

    MediaType mediaType() const { return mediaType_; }
    // The codec ('avc1', 'aac ', 'lpcm') or, for raw images, the pixel format.
    uint32_t mediaSubType() const { return subType_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t parameterSetCount() const { return parameterSets_.size(); }
    // Empty span for an index out of range.
    std::span<const uint8_t> parameterSetAtIndex(size_t index) const;
    int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }
    const AudioStreamBasicDescription& audioStreamBasicDescription() const { return asbd_; }
    const std::vector<uint8_t>& magicCookie() const { return magicCookie_; }

private:
    FormatDescription() = default;
    MediaType mediaType_ = MediaType::kVideo;
    uint32_t subType_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::vector<uint8_t>> parameterSets_;
    int nalUnitHeaderLength_ = 0;
    AudioStreamBasicDescription asbd_;
    std::vector<uint8_t> magicCookie_;
};

using FormatDescriptionPtr = std::shared_ptr<const FormatDescription>;

class TIDECAST_API SampleBuffer {
public:
    enum class Kind { kImage, kAudio, kEncoded };

    static std::shared_ptr<const SampleBuffer> createForImageBuffer(PixelBufferPtr image,
                                                                    const SampleTimingInfo& timing);
    // `data` holds `numSamples` frames of audio as the description lays them out (for a
    // non-interleaved format: one buffer per channel, back to back). Null when the
    // description is not linear PCM with a frame size, or data is shorter than it says.
    static std::shared_ptr<const SampleBuffer> createForAudio(const AudioStreamBasicDescription& asbd,
                                                              std::vector<uint8_t> data, int64_t numSamples,
                                                              SampleTime presentationTimeStamp);
    // One coded sample. Empty `data` makes a sample whose data is not ready.
    static std::shared_ptr<const SampleBuffer> createForEncodedData(FormatDescriptionPtr format,
                                                                    std::vector<uint8_t> data,
                                                                    const SampleTimingInfo& timing, bool keyFrame,
                                                                    int64_t numSamples = 1);

    Kind kind() const { return kind_; }
    // The image of an image sample; null otherwise.
    const PixelBufferPtr& imageBuffer() const { return image_; }
    const FormatDescriptionPtr& formatDescription() const { return format_; }
    const SampleTimingInfo& timingInfo() const { return timing_; }
    SampleTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    SampleTime decodeTimeStamp() const { return timing_.decodeTimeStamp; }
    SampleTime duration() const { return timing_.duration; }
    int64_t numSamples() const { return numSamples_; }

    // Audio and encoded samples: their bytes.
    bool isDataReady() const { return !data_.empty(); }
    const std::vector<uint8_t>& data() const { return data_; }
    size_t dataLength() const { return data_.size(); }
    // Copies `length` bytes from `offset`; kPixelBufferErrorInvalidArgument (no copy) when the
    // sample has no data or the range runs past its end.
    int copyDataBytes(size_t offset, size_t length, void* destination) const;

    // Encoded samples: a key frame does not depend on others.
    bool isKeyFrame() const { return keyFrame_; }
    bool dependsOnOthers() const { return kind_ == Kind::kEncoded && !keyFrame_; }

    // Audio samples: one span per buffer (1 when interleaved, one per channel otherwise).
    std::vector<std::span<const uint8_t>> audioBuffers() const;

private:
    SampleBuffer() = default;
    Kind kind_ = Kind::kImage;
    PixelBufferPtr image_;
    FormatDescriptionPtr format_;
    SampleTimingInfo timing_;
    int64_t numSamples_ = 0;
    std::vector<uint8_t> data_;
    bool keyFrame_ = false;
};

using SampleBufferPtr = std::shared_ptr<const SampleBuffer>;

}  // namespace platform
