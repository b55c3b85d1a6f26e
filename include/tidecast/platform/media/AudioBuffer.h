#pragma once
// Audio buffers as the audio paths hand them around: one buffer is {channel count, byte
// size, data pointer}; a list is the buffers of one stretch of audio (one for interleaved
// audio, one per channel for non-interleaved audio). The pointers are borrowed: whoever
// fills a list says how long its memory stays valid. A packet description tells where one
// compressed packet sits inside a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tidecast/Export.h>

namespace platform {

struct TIDECAST_API AudioBuffer {
    uint32_t mNumberChannels = 0;
    uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

struct TIDECAST_API AudioBufferList {
    std::vector<AudioBuffer> mBuffers;

    AudioBufferList() = default;
    explicit AudioBufferList(size_t count) : mBuffers(count) {}
    // One buffer.
    AudioBufferList(uint32_t channels, uint32_t byteSize, void* data) : mBuffers{{channels, byteSize, data}} {}

    uint32_t mNumberBuffers() const { return static_cast<uint32_t>(mBuffers.size()); }
};

struct TIDECAST_API AudioStreamPacketDescription {
    int64_t mStartOffset = 0;              // byte offset of the packet in its buffer
    uint32_t mVariableFramesInPacket = 0;  // 0: the format's fixed frames per packet
    uint32_t mDataByteSize = 0;
};

}  // namespace platform
