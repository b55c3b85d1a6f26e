#pragma once
// The nine-field description of an audio stream (rate, format id and flags, bytes and frames
// per packet, channels, bits per channel), with fixed format ids and flag bits so values read
// the same in logs and records.
#include <cstdint>

#include <tidecast/Export.h>

namespace platform {

struct TIDECAST_API AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAudioFormatMPEG4AAC = 0x61616320;   // 'aac '

inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr uint32_t kAudioFormatFlagIsNonMixable = 1u << 6;

}  // namespace platform
