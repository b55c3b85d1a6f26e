/*
 * Builds and inspects audio format descriptions for the converter layer. It fills linear PCM and
 * AAC descriptions, maps sample rates to table indexes and back, lists the encoders available for
 * a format ID, and renders status codes for logs. The functions keep no state and call one another
 * only through the shared rate table.
 */
#include <tidecast/platform/media/AudioFormat.h>

#include <cctype>
#include <iterator>

namespace platform {

// Only AAC has an encoder here, so any other format ID gives an empty list with kAudioNoErr rather
// than an error.
OSStatus audioFormatEncoders(uint32_t formatID, std::vector<AudioClassDescription>& out) {
    out.clear();
    if (formatID == kAudioFormatMPEG4AAC)
        out.push_back({kAudioEncoderComponentType, kAudioFormatMPEG4AAC, kAudioCodecManufacturerLibav});
    return kAudioNoErr;
}

AudioStreamBasicDescription linearPCMDescription(double sampleRate, uint32_t channels, uint32_t bitsPerChannel,
                                                 bool isFloat, bool nonInterleaved) {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsPacked | (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     (nonInterleaved ? kAudioFormatFlagIsNonInterleaved : 0);
    // Example: 16-bit stereo is 4 bytes per frame when interleaved, but 2 when non-interleaved,
    // because each channel then has its own buffer.
    const uint32_t sampleBytes = bitsPerChannel / 8;
    d.mBytesPerFrame = nonInterleaved ? sampleBytes : sampleBytes * channels;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bitsPerChannel;
    return d;
}

AudioStreamBasicDescription aacDescription(double sampleRate, uint32_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate;
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mFramesPerPacket = 1024;
    d.mChannelsPerFrame = channels;
    return d;
}

namespace {
constexpr uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
}  // namespace

// The comparison is exact, so 44100.5 or any rate outside the table gives 15.
uint32_t aacSamplingFrequencyIndex(double sampleRate) {
    for (uint32_t i = 0; i < std::size(kAacRates); ++i)
        if (sampleRate == kAacRates[i]) return i;
    return 15;
}

// Indexes past the table give 0, which is no usable rate.
uint32_t aacSampleRateOfIndex(uint32_t index) { return index < std::size(kAacRates) ? kAacRates[index] : 0; }

bool isLinearPCM(const AudioStreamBasicDescription& d) { return d.mFormatID == kAudioFormatLinearPCM; }

bool isNonInterleaved(const AudioStreamBasicDescription& d) {
    return (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// A status whose four bytes, most significant first, are all printable is shown as those
// characters; any other status is shown as its decimal value.
std::string statusString(OSStatus status) {
    const auto u = static_cast<uint32_t>(status);
    const char chars[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    bool printable = true;
    for (char c : chars) printable = printable && std::isprint(static_cast<unsigned char>(c));
    return printable ? std::string(chars, 4) : std::to_string(status);
}

}  // namespace platform
