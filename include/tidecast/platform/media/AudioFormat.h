#pragma once
// Status codes and format helpers of the audio layer, and the encoder list query.
//  - OSStatus values keep the platform's numbers (four-character codes and -50), so a
//    logged status reads as a four-character code.
//  - audioFormatEncoders answers which encoders exist for an output format id: one entry for
//    AAC (libavcodec's AAC-LC encoder), none for any other id.
#include <cstdint>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>

namespace platform {

using OSStatus = int32_t;

inline constexpr OSStatus kAudioNoErr = 0;
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = 0x666D743F;    // 'fmt?'
inline constexpr OSStatus kAudioConverterErr_PropertyNotSupported = 0x70726F70;  // 'prop'
inline constexpr OSStatus kAudioConverterErr_InvalidInputSize = 0x696E737A;      // 'insz'
inline constexpr OSStatus kAudioConverterErr_InvalidOutputSize = 0x6F74737A;     // 'otsz'
inline constexpr OSStatus kAudioConverterErr_UnspecifiedError = 0x77686174;      // 'what'
inline constexpr OSStatus kAudioConverterErr_HardwareInUse = 0x68776975;         // 'hwiu'

// One codec the converter can use.
struct TIDECAST_API AudioClassDescription {
    uint32_t mType = 0;
    uint32_t mSubType = 0;
    uint32_t mManufacturer = 0;

    friend bool operator==(const AudioClassDescription&, const AudioClassDescription&) = default;
};

inline constexpr uint32_t kAudioEncoderComponentType = 0x61656E63;  // 'aenc'
inline constexpr uint32_t kAudioCodecManufacturerLibav = 0x6C617663;  // 'lavc'

// The encoders that produce `formatID` (kAudioFormatProperty_Encoders). Always kAudioNoErr;
// `out` is replaced (empty when nothing encodes that format).
TIDECAST_API OSStatus audioFormatEncoders(uint32_t formatID, std::vector<AudioClassDescription>& out);

// Packed linear PCM in native (little-endian) byte order: signed integer unless `isFloat`
// (8-bit PCM, unsigned, needs kAudioFormatFlagIsSignedInteger cleared); interleaved unless
// `nonInterleaved`.
TIDECAST_API AudioStreamBasicDescription linearPCMDescription(double sampleRate, uint32_t channels,
                                                              uint32_t bitsPerChannel, bool isFloat = false,
                                                              bool nonInterleaved = false);

// 1024-frame AAC-LC packets at the rate and channel count given; every other field 0.
TIDECAST_API AudioStreamBasicDescription aacDescription(double sampleRate, uint32_t channels);

TIDECAST_API bool isLinearPCM(const AudioStreamBasicDescription& d);
// ISO 14496-3 sampling-frequency index of a rate (96000 -> 0 ... 7350 -> 12), 15 for a
// rate without an index.
TIDECAST_API uint32_t aacSamplingFrequencyIndex(double sampleRate);
// The rate of a sampling-frequency index, 0 for an index without one (13 and above).
TIDECAST_API uint32_t aacSampleRateOfIndex(uint32_t index);
TIDECAST_API bool isNonInterleaved(const AudioStreamBasicDescription& d);

// "fmt?" for a status whose four bytes are printable, else the decimal number.
TIDECAST_API std::string statusString(OSStatus status);

}  // namespace platform
