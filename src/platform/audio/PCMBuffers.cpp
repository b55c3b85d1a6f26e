/*
 * Converts between engine PCM buffer layouts and per-channel float planes. kindOf classifies the
 * sample type, and isEngineFormat accepts only little-endian linear PCM of 16- or 32-bit integers
 * or 32-bit floats with 1 to kMaxEngineChannels channels, a positive rate and a byte count per
 * frame that matches the layout. readPCM and writePCM walk interleaved buffers with a stride of
 * the channel count and planar buffers one per channel, reading missing data as silence and
 * writing only where there is room. mapChannels folds or repeats channels, while FloatPlanes and
 * AudioBufferListStorage own contiguous memory and hand out per-channel pointers or buffers into
 * it.
 */
#include <tidecast/platform/audio/PCMBuffers.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

enum class SampleKind { Int16, Int32, Float32, Unknown };

SampleKind kindOf(const AudioStreamBasicDescription& f) {
    // Floats are recognised only at 32 bits; integers only at 16 or 32 bits.
    if (f.mFormatFlags & kAudioFormatFlagIsFloat) return f.mBitsPerChannel == 32 ? SampleKind::Float32 : SampleKind::Unknown;
    if (f.mBitsPerChannel == 16) return SampleKind::Int16;
    if (f.mBitsPerChannel == 32) return SampleKind::Int32;
    return SampleKind::Unknown;
}

inline int16_t toInt16(float v) {
    // ±1.0 maps to ±32767 with rounding to nearest; reading divides by 32768, so -32768 reads as
    // -1.0 and writes back as -32767.
    const float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<int16_t>(std::lrintf(s));
}

inline int32_t toInt32(float v) {
    // Computed in double because 2147483647 has no exact float value; the clamp keeps the product
    // within int32.
    const double s = std::clamp(double(v), -1.0, 1.0) * 2147483647.0;
    return static_cast<int32_t>(std::llrint(s));
}

}  // namespace

bool isEngineFormat(const AudioStreamBasicDescription& f) {
    if (f.mFormatID != kAudioFormatLinearPCM) return false;
    if (f.mFormatFlags & kAudioFormatFlagIsBigEndian) return false;
    if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > kMaxEngineChannels) return false;
    if (!(f.mSampleRate > 0)) return false;
    if (kindOf(f) == SampleKind::Unknown) return false;
    // Example: interleaved stereo 16-bit needs 4 bytes per frame, the same format non-interleaved
    // needs 2.
    return f.mBytesPerFrame == bytesPerBufferFrame(f);
}

uint32_t bufferCountForFormat(const AudioStreamBasicDescription& f) {
    return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? f.mChannelsPerFrame : 1;
}

uint32_t bytesPerBufferFrame(const AudioStreamBasicDescription& f) {
    const uint32_t sample = f.mBitsPerChannel / 8;
    // Planar buffers hold one channel each, so a frame in one buffer is a single sample.
    return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? sample : sample * f.mChannelsPerFrame;
}

void readPCM(const AudioStreamBasicDescription& f, const AudioBufferList& list, uint32_t offset, uint32_t frames,
             float* const* planes) {
    const uint32_t channels = f.mChannelsPerFrame;
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const SampleKind kind = kindOf(f);
    const uint32_t sampleBytes = f.mBitsPerChannel / 8;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t bufferIndex = planar ? c : 0;
        const uint32_t stride = planar ? 1 : channels;
        const uint32_t first = planar ? 0 : c;
        float* out = planes[c];
        // A channel whose buffer is missing reads as silence.
        const AudioBuffer* b = bufferIndex < list.mBuffers.size() ? &list.mBuffers[bufferIndex] : nullptr;
        // Frames the buffer really holds; the rest reads as silence.
        uint32_t held = 0;
        if (b && b->mData) {
            const uint32_t perFrame = stride * sampleBytes;
            // Example: interleaved stereo int16 has 4 bytes per frame, so 1000 bytes hold 250
            // frames; offset 200 with 100 frames reads 50 and zero-fills the other 50.
            const uint32_t total = perFrame ? b->mDataByteSize / perFrame : 0;
            held = total > offset ? std::min(frames, total - offset) : 0;
        }
        if (held > 0) {
            // Index in samples: the frame offset times the stride, plus the channel's position
            // within an interleaved frame.
            const size_t start = size_t(offset) * stride + first;
            switch (kind) {
                case SampleKind::Int16: {
                    const auto* in = static_cast<const int16_t*>(b->mData) + start;
                    // Dividing by 32768 maps the full int16 range onto [-1, 1).
                    for (uint32_t i = 0; i < held; ++i) out[i] = float(in[size_t(i) * stride]) / 32768.0f;
                    break;
                }
                case SampleKind::Int32: {
                    const auto* in = static_cast<const int32_t*>(b->mData) + start;
                    for (uint32_t i = 0; i < held; ++i) out[i] = float(double(in[size_t(i) * stride]) / 2147483648.0);
                    break;
                }
                case SampleKind::Float32: {
                    const auto* in = static_cast<const float*>(b->mData) + start;
                    for (uint32_t i = 0; i < held; ++i) out[i] = in[size_t(i) * stride];
                    break;
                }
                case SampleKind::Unknown:
                    // An unrecognised sample type reads the whole plane as silence.
                    held = 0;
                    break;
            }
        }
        if (held < frames) std::fill(out + held, out + frames, 0.0f);
    }
}

void writePCM(const AudioStreamBasicDescription& f, const float* const* planes, uint32_t frames, AudioBufferList& list,
              uint32_t offset) {
    const uint32_t channels = f.mChannelsPerFrame;
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const SampleKind kind = kindOf(f);
    const uint32_t sampleBytes = f.mBitsPerChannel / 8;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t bufferIndex = planar ? c : 0;
        // Planar buffers missing at the end stop the loop; interleaved stops only when the list is
        // empty.
        if (bufferIndex >= list.mBuffers.size()) break;
        AudioBuffer& b = list.mBuffers[bufferIndex];
        if (!b.mData) continue;
        const uint32_t stride = planar ? 1 : channels;
        const uint32_t perFrame = stride * sampleBytes;
        const uint32_t total = perFrame ? b.mDataByteSize / perFrame : 0;
        // Frames beyond the buffer's byte size are not written, and mDataByteSize is left as it
        // is.
        const uint32_t room = total > offset ? std::min(frames, total - offset) : 0;
        const size_t start = size_t(offset) * stride + (planar ? 0 : c);
        const float* in = planes[c];
        switch (kind) {
            case SampleKind::Int16: {
                auto* out = static_cast<int16_t*>(b.mData) + start;
                for (uint32_t i = 0; i < room; ++i) out[size_t(i) * stride] = toInt16(in[i]);
                break;
            }
            case SampleKind::Int32: {
                auto* out = static_cast<int32_t*>(b.mData) + start;
                for (uint32_t i = 0; i < room; ++i) out[size_t(i) * stride] = toInt32(in[i]);
                break;
            }
            case SampleKind::Float32: {
                auto* out = static_cast<float*>(b.mData) + start;
                for (uint32_t i = 0; i < room; ++i) out[size_t(i) * stride] = in[i];
                break;
            }
            case SampleKind::Unknown:
                break;
        }
    }
}

void mapChannels(const float* const* src, uint32_t srcChannels, float* const* dst, uint32_t dstChannels,
                 uint32_t frames) {
    // No source channels yields silence in every destination channel.
    if (srcChannels == 0) {
        for (uint32_t c = 0; c < dstChannels; ++c) std::fill(dst[c], dst[c] + frames, 0.0f);
        return;
    }
    if (srcChannels > dstChannels) {
        // Fold: channel c averages the source channels c, c + count, c + 2 count, ... (all of
        // them into mono). Each sample is read before it is written, so in place works too.
        for (uint32_t c = 0; c < dstChannels; ++c) {
            // Counts the source channels that land on c. Example: 5 to 2 gives channel 0 the
            // sources 0, 2 and 4 (3) and channel 1 the sources 1 and 3 (2).
            const uint32_t folded = (srcChannels - c + dstChannels - 1) / dstChannels;
            const float scale = 1.0f / float(folded);
            for (uint32_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (uint32_t s = c; s < srcChannels; s += dstChannels) sum += src[s][i];
                dst[c][i] = sum * scale;
            }
        }
        return;
    }
    // Equal or wider output copies source c mod count: mono to stereo duplicates, 2 to 3 gives 0,
    // 1, 0; a plane already in place is not copied.
    for (uint32_t c = 0; c < dstChannels; ++c) {
        const float* from = src[c % srcChannels];
        if (from != dst[c]) std::memmove(dst[c], from, size_t(frames) * sizeof(float));
    }
}

FloatPlanes::FloatPlanes(uint32_t channels, uint32_t capacity)
    : channels_(channels), capacity_(capacity), memory_(size_t(channels) * capacity), pointers_(channels) {
    // One contiguous block, with plane c starting at c times capacity.
    for (uint32_t c = 0; c < channels; ++c) pointers_[c] = memory_.data() + size_t(c) * capacity;
}

void FloatPlanes::zero(uint32_t frames) {
    frames = std::min(frames, capacity_);
    for (uint32_t c = 0; c < channels_; ++c) std::fill(pointers_[c], pointers_[c] + frames, 0.0f);
}

AudioBufferListStorage::AudioBufferListStorage(const AudioStreamBasicDescription& format, uint32_t capacityFrames)
    : format_(format), capacity_(capacityFrames), list_(bufferCountForFormat(format)) {
    const uint32_t count = bufferCountForFormat(format);
    const uint32_t perFrame = bytesPerBufferFrame(format);
    const uint32_t channelsPerBuffer = count == 1 ? format.mChannelsPerFrame : 1;
    // The memory starts zero-filled, and reset then points each buffer at its region with the full
    // capacity as its size.
    memory_.assign(size_t(count) * perFrame * capacityFrames, 0);
    for (uint32_t b = 0; b < count; ++b) list_.mBuffers[b].mNumberChannels = channelsPerBuffer;
    reset(capacityFrames);
}

void AudioBufferListStorage::reset(uint32_t frames) {
    frames = std::min(frames, capacity_);
    const uint32_t perFrame = bytesPerBufferFrame(format_);
    for (size_t b = 0; b < list_.mBuffers.size(); ++b) {
        auto& buffer = list_.mBuffers[b];
        // With no memory (zero capacity or zero bytes per frame) the buffers get null data and
        // zero size.
        if (memory_.empty()) {
            buffer.mData = nullptr;
            buffer.mDataByteSize = 0;
        } else {
            // Each buffer's region is fixed at b times its bytes per frame times capacity, so
            // reset also restores pointers or sizes a caller has changed.
            buffer.mData = memory_.data() + b * size_t(perFrame) * capacity_;
            buffer.mDataByteSize = perFrame * frames;
        }
    }
}

void AudioBufferListStorage::zero(uint32_t frames) {
    // Only the first frames of each buffer are cleared, after clamping to capacity.
    reset(frames);
    for (auto& b : list_.mBuffers)
        if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
}

std::unique_ptr<AudioBufferListStorage> createAudioBufferList(const AudioStreamBasicDescription& format,
                                                              uint32_t frames) {
    return std::make_unique<AudioBufferListStorage>(format, frames);
}

}  // namespace platform
