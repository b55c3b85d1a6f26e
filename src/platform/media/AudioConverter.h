#pragma once
// Converts audio from one format to another, pulling its input through a callback
// (the role of a system audio converter).
//
// Two kinds of conversion:
//  - linear PCM to linear PCM: sample rate (libswresample with the soxr resampler), channel
//    count (mono is copied to both sides of stereo; stereo is averaged to mono), 16/32-bit
//    integer or 32/64-bit float, interleaved or not, either byte order;
//  - linear PCM to AAC-LC (libavcodec's "aac" encoder): the PCM is brought to the AAC
//    format's rate and channel count first, then cut into 1024-frame frames; each packet is
//    one raw AAC frame (never ADTS).
//
// fillComplexBuffer(proc, ...) asks for up to ioOutputDataPacketSize packets (frames for
// PCM, AAC frames for AAC) and calls `proc` for input as often as it needs. `proc` sets the
// packet count it hands over and points the list's buffers at the data, which must stay
// valid until `proc` is called again or the fill returns. `proc` may return:
//  - kAudioNoErr with packets: input taken, the fill goes on;
//  - kAudioNoErr with 0 packets: the end of the input; the resampler and the encoder hand
//    out what they still hold (later fills produce nothing more);
//  - any other status: no input now; the fill stops and returns that status together with
//    what it produced so far (ioOutputDataPacketSize), which is how a live source says
//    "nothing more yet".
// Input the converter took and could not yet turn into output is kept for the next fill,
// never dropped. A converter is used by one thread at a time.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioFormat.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>

namespace platform {

class AudioConverter {
public:
    using InputDataProc = OSStatus (*)(AudioConverter& converter, uint32_t& ioNumberDataPackets,
                                       AudioBufferList& ioData, void* userData);

    // AudioConverterNew: kAudioConverterErr_FormatNotSupported for a pair it cannot convert
    // (`out` is then null).
    static OSStatus create(const AudioStreamBasicDescription& source,
                           const AudioStreamBasicDescription& destination, std::unique_ptr<AudioConverter>& out);
    // AudioConverterNewSpecific: as create, with the codec to use; a list that names no
    // codec of this layer for the destination format gives kAudioConverterErr_FormatNotSupported.
    static OSStatus createSpecific(const AudioStreamBasicDescription& source,
                                   const AudioStreamBasicDescription& destination,
                                   std::span<const AudioClassDescription> codecs,
                                   std::unique_ptr<AudioConverter>& out);

    // A sample rate this layer converts and encodes at: a finite 1 Hz to 768 kHz. Any other
    // rate (0, negative, NaN, infinite, or so small that a buffer would last for ages) is no
    // rate a PCM buffer can be taken at.
    static bool isUsableSampleRate(double rate) { return std::isfinite(rate) && rate >= 1 && rate <= 768000; }

    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioStreamBasicDescription& sourceFormat() const;
    const AudioStreamBasicDescription& destinationFormat() const;
    bool isEncoder() const;

    // kAudioConverterEncodeBitRate (AAC only; kAudioConverterErr_PropertyNotSupported for
    // PCM). The encoder restarts with the new rate; what it held is dropped.
    OSStatus setEncodeBitRate(uint32_t bitsPerSecond);
    uint32_t encodeBitRate() const;
    // kAudioConverterPropertyMaximumOutputPacketSize: bytes per frame for PCM, the largest
    // AAC frame (768 bytes per channel) for AAC.
    OSStatus maximumOutputPacketSize(uint32_t& size) const;
    // The AudioSpecificConfig of the AAC encoder (empty for PCM).
    std::vector<uint8_t> magicCookie() const;

    // AudioConverterFillComplexBuffer. `out` holds the caller's buffers (one for interleaved
    // output, one per channel otherwise); their byte sizes are set to what was written. For
    // AAC, packets go one after the other into the first buffer and `packetDescriptions`,
    // when given, receives one entry per packet.
    OSStatus fillComplexBuffer(InputDataProc proc, void* userData, uint32_t& ioOutputDataPacketSize,
                               AudioBufferList& out, AudioStreamPacketDescription* packetDescriptions = nullptr);

    // AudioConverterReset: forgets buffered input and output, as if just created.
    OSStatus reset();

    // An AAC encoder goes on with PCM of another format (rate, channels, sample type): what
    // it took of the old format stays, and what its resampler still holds of it is brought
    // out first, so the frame it had begun is completed with the new PCM and nothing is
    // dropped. kAudioConverterErr_FormatNotSupported for a format it cannot read (nothing
    // changes); kAudioConverterErr_PropertyNotSupported for a PCM converter or once the
    // input has ended.
    OSStatus changeSourceFormat(const AudioStreamBasicDescription& source);

    struct Impl;

private:
    explicit AudioConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
