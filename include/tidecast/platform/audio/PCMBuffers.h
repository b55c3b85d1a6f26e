#pragma once
// Buffers and sample conversion for the engine and what plugs into it.
//  - Engine formats: packed linear PCM in native byte order, signed 16- or 32-bit integer
//    or 32-bit float, interleaved or not, 1 to kMaxEngineChannels channels.
//  - readPCM / writePCM move frames between such a list and planar floats (full scale
//    +-1.0; integers are clamped on the way back).
//  - mapChannels copies planar audio between channel counts: equal counts copy; to fewer
//    channels, channel c averages the source channels c, c + count, c + 2 count, ... (many
//    to mono averages them all); to more, channel c takes channel c mod count (mono feeds
//    every channel).
//  - AudioBufferListStorage owns a list and its memory for a format and a frame capacity;
//    with 0 frames it is the structure only (one buffer per channel buffer of the format,
//    null data pointers) for someone else to point at memory.
// Nothing here allocates after construction, so it can be used on the render thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>

namespace platform {

inline constexpr uint32_t kMaxEngineChannels = 8;

TIDECAST_API bool isEngineFormat(const AudioStreamBasicDescription& format);
// Buffers a list of this format has: one when interleaved, one per channel otherwise.
TIDECAST_API uint32_t bufferCountForFormat(const AudioStreamBasicDescription& format);
// Bytes one buffer holds per frame.
TIDECAST_API uint32_t bytesPerBufferFrame(const AudioStreamBasicDescription& format);

TIDECAST_API void readPCM(const AudioStreamBasicDescription& format, const AudioBufferList& list, uint32_t offsetFrames,
                          uint32_t frames, float* const* planes);
TIDECAST_API void writePCM(const AudioStreamBasicDescription& format, const float* const* planes, uint32_t frames,
                           AudioBufferList& list, uint32_t offsetFrames);
TIDECAST_API void mapChannels(const float* const* source, uint32_t sourceChannels, float* const* destination,
                              uint32_t destinationChannels, uint32_t frames);

// Planar float scratch memory: `channels` planes of `capacity` frames each.
class TIDECAST_API FloatPlanes {
public:
    FloatPlanes() = default;
    FloatPlanes(uint32_t channels, uint32_t capacity);
    float* const* planes() { return pointers_.data(); }
    const float* const* planes() const { return pointers_.data(); }
    float* operator[](uint32_t channel) { return pointers_[channel]; }
    const float* operator[](uint32_t channel) const { return pointers_[channel]; }
    uint32_t channels() const { return channels_; }
    uint32_t capacity() const { return capacity_; }
    void zero(uint32_t frames);

private:
    uint32_t channels_ = 0;
    uint32_t capacity_ = 0;
    std::vector<float> memory_;
    std::vector<float*> pointers_;
};

class TIDECAST_API AudioBufferListStorage {
public:
    AudioBufferListStorage(const AudioStreamBasicDescription& format, uint32_t capacityFrames);
    AudioBufferListStorage(const AudioBufferListStorage&) = delete;
    AudioBufferListStorage& operator=(const AudioBufferListStorage&) = delete;

    AudioBufferList& list() { return list_; }
    const AudioBufferList& list() const { return list_; }
    const AudioStreamBasicDescription& format() const { return format_; }
    uint32_t capacityFrames() const { return capacity_; }
    // Points every buffer back at the owned memory with the byte size of `frames` frames
    // (clamped to the capacity); a list without memory gets null pointers and size 0.
    void reset(uint32_t frames);
    // reset(frames) and zero-fills them.
    void zero(uint32_t frames);

private:
    AudioStreamBasicDescription format_;
    uint32_t capacity_ = 0;
    std::vector<uint8_t> memory_;
    AudioBufferList list_;
};

// A buffer list for a format and a frame count (the engine's buffer-list creation).
TIDECAST_API std::unique_ptr<AudioBufferListStorage> createAudioBufferList(const AudioStreamBasicDescription& format,
                                                                           uint32_t frames);

}  // namespace platform
