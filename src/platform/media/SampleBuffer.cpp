/*
 * Builds rational sample times, format descriptions and sample buffers for images, linear PCM
 * audio and already-encoded data. Each SampleBuffer factory attaches a shared FormatDescription to
 * its payload and timing. For non-interleaved audio the byte vector holds one equal-length buffer
 * per channel, back to back; otherwise it holds one buffer. createForAudio checks the vector
 * against that layout, and audioBuffers later cuts it along the same lines.
 */
#include <tidecast/platform/media/SampleBuffer.h>

#include <cstring>
#include <limits>

namespace platform {

SampleTime SampleTime::convertScale(int32_t newTimescale) const {
    // Invalid times and non-positive scales give a default-constructed SampleTime.
    if (!isValid() || newTimescale <= 0) return SampleTime{};
    // Non-numeric times keep their value and flags, and only the timescale is replaced. A request
    // for the same scale returns an unchanged copy.
    if (!isNumeric() || newTimescale == timescale) {
        SampleTime t = *this;
        t.timescale = newTimescale;
        return t;
    }
    // value * newTimescale / timescale without overflowing for the values media uses.
    const __int128 scaled = static_cast<__int128>(value) * newTimescale / timescale;
    // Example: value 1001 at timescale 30000 converted to 90000 gives exactly 3003. Converted to
    // 1000 it gives 1001000 / 30000, truncated to 33, which is then flagged as rounded.
    SampleTime t;
    t.timescale = newTimescale;
    t.flags = kValid;
    // A quotient outside int64_t becomes an infinity flag, and the value field stays at its
    // default.
    if (scaled > std::numeric_limits<int64_t>::max()) {
        t.flags |= kPositiveInfinity;
    } else if (scaled < std::numeric_limits<int64_t>::min()) {
        t.flags |= kNegativeInfinity;
    } else {
        t.value = static_cast<int64_t>(scaled);
        // Multiplying back and comparing both products detects truncation exactly. For 33 * 30000
        // = 990000 against 1001000, the products differ, so the rounding flag is set.
        if (static_cast<__int128>(t.value) * timescale != static_cast<__int128>(value) * newTimescale) {
            t.flags |= kHasBeenRounded;
        }
    }
    return t;
}

FormatDescriptionPtr FormatDescription::createForImage(OSType pixelFormat, int width, int height) {
    std::shared_ptr<FormatDescription> f(new FormatDescription());
    f->mediaType_ = MediaType::kVideo;
    f->subType_ = pixelFormat;
    f->width_ = width;
    f->height_ = height;
    return f;
}

FormatDescriptionPtr FormatDescription::createForH264(int width, int height,
                                                      std::vector<std::vector<uint8_t>> parameterSets,
                                                      int nalUnitHeaderLength) {
    std::shared_ptr<FormatDescription> f(new FormatDescription());
    f->mediaType_ = MediaType::kVideo;
    f->subType_ = kCodecH264;
    f->width_ = width;
    f->height_ = height;
    f->parameterSets_ = std::move(parameterSets);
    f->nalUnitHeaderLength_ = nalUnitHeaderLength;
    return f;
}

FormatDescriptionPtr FormatDescription::createForAudio(const AudioStreamBasicDescription& asbd,
                                                       std::vector<uint8_t> magicCookie) {
    std::shared_ptr<FormatDescription> f(new FormatDescription());
    f->mediaType_ = MediaType::kAudio;
    f->subType_ = asbd.mFormatID;
    f->asbd_ = asbd;
    f->magicCookie_ = std::move(magicCookie);
    return f;
}

std::span<const uint8_t> FormatDescription::parameterSetAtIndex(size_t index) const {
    // An out-of-range index gives an empty span instead of failing.
    if (index >= parameterSets_.size()) return {};
    return parameterSets_[index];
}

SampleBufferPtr SampleBuffer::createForImageBuffer(PixelBufferPtr image, const SampleTimingInfo& timing) {
    // A null image gives no buffer. The format's size and pixel format are read from the image.
    if (!image) return nullptr;
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::kImage;
    s->format_ = FormatDescription::createForImage(image->pixelFormatType(), image->width(), image->height());
    s->image_ = std::move(image);
    s->timing_ = timing;
    s->numSamples_ = 1;
    return s;
}

namespace {
bool isFramedPCM(const AudioStreamBasicDescription& asbd) {
    return asbd.mFormatID == kAudioFormatLinearPCM && asbd.mBytesPerFrame > 0 && asbd.mChannelsPerFrame > 0;
}
size_t audioBufferCount(const AudioStreamBasicDescription& asbd) {
    return (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? asbd.mChannelsPerFrame : 1;
}
}  // namespace

SampleBufferPtr SampleBuffer::createForAudio(const AudioStreamBasicDescription& asbd, std::vector<uint8_t> data,
                                             int64_t numSamples, SampleTime presentationTimeStamp) {
    // Counting a sample as one byte gives a cheap upper bound before the multiplication is checked
    // for overflow.
    if (!isFramedPCM(asbd) || numSamples < 0 || static_cast<uint64_t>(numSamples) > data.size()) return nullptr;
    const size_t perBuffer = static_cast<size_t>(numSamples) * asbd.mBytesPerFrame;
    // Every channel buffer must fit. Example: non-interleaved stereo with 4 bytes per frame and
    // 100 frames needs at least 2 * 400 = 800 bytes.
    if (perBuffer / asbd.mBytesPerFrame != static_cast<size_t>(numSamples) ||
        data.size() / audioBufferCount(asbd) < perBuffer) {
        return nullptr;
    }
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::kAudio;
    s->format_ = FormatDescription::createForAudio(asbd);
    s->data_ = std::move(data);
    s->numSamples_ = numSamples;
    s->timing_.presentationTimeStamp = presentationTimeStamp;
    // Duration is set only for a sample rate between 1 and INT32_MAX. The rate is truncated to an
    // integer timescale, so 480 samples at 48000 Hz last 480/48000 s.
    if (asbd.mSampleRate >= 1 && asbd.mSampleRate <= std::numeric_limits<int32_t>::max()) {
        s->timing_.duration = SampleTime::make(numSamples, static_cast<int32_t>(asbd.mSampleRate));
    }
    return s;
}

SampleBufferPtr SampleBuffer::createForEncodedData(FormatDescriptionPtr format, std::vector<uint8_t> data,
                                                   const SampleTimingInfo& timing, bool keyFrame,
                                                   int64_t numSamples) {
    // Nothing here is validated: format may be null and numSamples may be negative.
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::kEncoded;
    s->format_ = std::move(format);
    s->data_ = std::move(data);
    s->timing_ = timing;
    s->keyFrame_ = keyFrame;
    s->numSamples_ = numSamples;
    return s;
}

int SampleBuffer::copyDataBytes(size_t offset, size_t length, void* destination) const {
    // Empty data is rejected even for a zero-length copy. Comparing length against size minus
    // offset avoids overflow in offset + length.
    if (data_.empty() || offset > data_.size() || length > data_.size() - offset || (!destination && length)) {
        return kPixelBufferErrorInvalidArgument;
    }
    if (length) std::memcpy(destination, data_.data() + offset, length);
    return 0;
}

std::vector<std::span<const uint8_t>> SampleBuffer::audioBuffers() const {
    std::vector<std::span<const uint8_t>> out;
    // Non-audio buffers and buffers without a format yield an empty list.
    if (kind_ != Kind::kAudio || !format_) return out;
    const auto& asbd = format_->audioStreamBasicDescription();
    const size_t perBuffer = static_cast<size_t>(numSamples_) * asbd.mBytesPerFrame;
    const size_t count = audioBufferCount(asbd);
    // Buffer i starts at i * perBuffer. The spans point into data_, so they are usable only while
    // this buffer lives.
    for (size_t i = 0; i < count; ++i) out.emplace_back(data_.data() + i * perBuffer, perBuffer);
    return out;
}

}  // namespace platform
