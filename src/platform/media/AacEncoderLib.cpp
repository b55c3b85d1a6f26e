/*
 * Implements the aacEnc encoder functions over an AudioConverter that turns 16-bit interleaved PCM
 * into AAC-LC. Parameters set through aacEncoder_SetParam go into `wanted`; aacEncEncode, when
 * nothing is configured yet or `wanted` differs from `applied`, rebuilds the converter through
 * apply(), which also keeps the first two bytes of the converter's magic cookie as the config
 * aacEncInfo reports. Each encode call feeds the caller's samples to fillComplexBuffer through
 * pullInput and asks for one packet, written after an optional ADTS header. aacEncInfo needs a
 * configuration, so an encode call, at least one with all-null arguments, must come before it.
 */
#include "platform/media/AacEncoderLib.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/media/AudioConverter.h"

using platform::AudioBufferList;
using platform::AudioConverter;
using platform::OSStatus;

namespace {

constexpr unsigned kMaxChannels = 8;
constexpr unsigned kFrameLength = 1024;
constexpr unsigned kEncoderDelay = 1024;
constexpr unsigned kAdtsHeaderSize = 7;
constexpr unsigned kObjectTypeLC = 2;
constexpr OSStatus kNoMoreInputNow = 0x6D6F7265;  // 'more': the call's input is used up

unsigned channelsOfMode(unsigned mode) {
    // Modes 1 to 6 carry that many channels and mode 7 carries eight; any other mode gives 0,
    // which every caller treats as invalid.
    if (mode >= 1 && mode <= 6) return mode;
    if (mode == 7) return 8;
    return 0;
}

bool isAacRate(unsigned rate) { return platform::aacSamplingFrequencyIndex(rate) != 15; }

struct Settings {
    unsigned aot = kObjectTypeLC;
    unsigned bitrate = 0;
    unsigned sampleRate = 44100;
    unsigned channelMode = 1;
    unsigned channelOrder = 1;
    unsigned transport = kAacEncTransportRaw;
    unsigned afterburner = 0;
    bool operator==(const Settings&) const = default;
};

// The caller's PCM for one encode call, handed to the converter as it asks.
struct InputCursor {
    const uint8_t* data = nullptr;
    uint32_t framesLeft = 0;
    uint32_t channels = 0;
    // Counts frames handed to the converter during one call; aacEncEncode reports it times the
    // channel count as samples consumed.
    uint32_t framesTaken = 0;
    bool ended = false;
};

OSStatus pullInput(AudioConverter&, uint32_t& packets, AudioBufferList& list, void* userData) {
    auto* in = static_cast<InputCursor*>(userData);
    if (in->ended) {
        packets = 0;
        return platform::kAudioNoErr;
    }
    if (in->framesLeft == 0) {
        packets = 0;
        // With input used up but not ended, this non-zero status stops fillComplexBuffer for now;
        // aacEncEncode accepts it like success and the rest of the frame waits for the next call's
        // samples.
        return kNoMoreInputNow;
    }
    // Example: stereo, the converter asking for 1024 packets, 600 frames left: 600 frames of 2400
    // bytes are handed over and framesLeft becomes 0.
    const uint32_t n = std::min(packets, in->framesLeft);
    const uint32_t bytesPerFrame = 2 * in->channels;
    list.mBuffers.assign(1, {in->channels, n * bytesPerFrame, const_cast<uint8_t*>(in->data)});
    in->data += size_t(n) * bytesPerFrame;
    in->framesLeft -= n;
    in->framesTaken += n;
    packets = n;
    return platform::kAudioNoErr;
}

void writeAdtsHeader(uint8_t* h, unsigned sampleRate, unsigned channels, unsigned frameBytes) {
    const unsigned index = platform::aacSamplingFrequencyIndex(sampleRate);
    const unsigned length = frameBytes + kAdtsHeaderSize;
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    h[2] = uint8_t(((kObjectTypeLC - 1) << 6) | (index << 2) | ((channels >> 2) & 1));
    // The 13-bit frame length, header included, is split over three bytes: its top 2 bits here,
    // the next 8 in h[4], the low 3 at the top of h[5]. Example: 300 payload bytes give length
    // 307, so h[3] gets 0 from the length, h[4] = 38 and h[5] = (3 << 5) | 0x1F = 0x7F.
    h[3] = uint8_t(((channels & 3) << 6) | ((length >> 11) & 3));
    h[4] = uint8_t(length >> 3);
    h[5] = uint8_t(((length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    h[6] = 0xFC;                                 // ... and one raw data block
}

int findBuffer(const AACENC_BufDesc* d, int identifier) {
    if (!d || d->numBufs <= 0 || !d->bufs || !d->bufferIdentifiers || !d->bufSizes) return -1;
    for (int i = 0; i < d->numBufs; ++i)
        if (d->bufferIdentifiers[i] == identifier) return i;
    return -1;
}

}  // namespace

struct AACENCODER {
    unsigned maxChannels = kMaxChannels;
    Settings wanted;
    Settings applied;
    bool configured = false;
    std::unique_ptr<AudioConverter> converter;
    std::vector<uint8_t> asc;
    // Once a call passes numInSamples -1 this stays set, so every later call of this configuration
    // signals end to pullInput; apply() clears it.
    bool inputEnded = false;

    unsigned channels() const { return channelsOfMode(applied.channelMode); }
    unsigned maxOutBytes() const { return 768 * channels() + kAdtsHeaderSize; }

    AACENC_ERROR apply() {
        // State is cleared first, so a failed apply leaves the encoder unconfigured with no
        // converter, and the next encode tries again.
        configured = false;
        converter.reset();
        inputEnded = false;
        const unsigned ch = channelsOfMode(wanted.channelMode);
        if (ch == 0 || ch > maxChannels || !isAacRate(wanted.sampleRate)) return AACENC_INIT_ERROR;
        if (ch > 2 && wanted.channelOrder != 1) return AACENC_INIT_ERROR;  // input is read in WAV order
        const auto pcm = platform::linearPCMDescription(wanted.sampleRate, ch, 16);
        const auto aac = platform::aacDescription(wanted.sampleRate, ch);
        std::unique_ptr<AudioConverter> c;
        if (AudioConverter::create(pcm, aac, c) != platform::kAudioNoErr) return AACENC_INIT_ERROR;
        // A zero bitrate means 64000 per channel, e.g. 128000 for stereo.
        const unsigned bitrate = wanted.bitrate ? wanted.bitrate : 64000 * ch;
        if (c->setEncodeBitRate(bitrate) != platform::kAudioNoErr) return AACENC_INIT_ERROR;
        auto cookie = c->magicCookie();
        // Fewer than two cookie bytes cannot hold the config kept below.
        if (cookie.size() < 2) return AACENC_INIT_ERROR;
        cookie.resize(2);  // the LC config; libavcodec appends an SBR-absent extension
        asc = std::move(cookie);
        converter = std::move(c);
        applied = wanted;
        configured = true;
        return AACENC_OK;
    }
};

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle, unsigned, unsigned maxChannels) {
    if (!handle) return AACENC_INVALID_HANDLE;
    *handle = nullptr;
    // maxChannels 0 means the limit of 8; more than 8 is refused.
    if (maxChannels > kMaxChannels) return AACENC_INVALID_CONFIG;
    auto* e = new (std::nothrow) AACENCODER;
    if (!e) return AACENC_MEMORY_ERROR;
    e->maxChannels = maxChannels ? maxChannels : kMaxChannels;
    e->wanted.channelMode = std::min(2u, e->maxChannels);
    *handle = e;
    return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle) {
    if (!handle) return AACENC_INVALID_HANDLE;
    delete *handle;
    *handle = nullptr;
    return AACENC_OK;
}

AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER e, AACENC_PARAM param, unsigned value) {
    if (!e) return AACENC_INVALID_HANDLE;
    Settings& s = e->wanted;
    switch (param) {
        case AACENC_AOT:
            if (value != kObjectTypeLC && value != 5 && value != 29) return AACENC_INVALID_CONFIG;
            s.aot = value;
            return AACENC_OK;
        case AACENC_BITRATE:
            s.bitrate = value;
            return AACENC_OK;
        case AACENC_SAMPLERATE:
            if (!isAacRate(value)) return AACENC_UNSUPPORTED_PARAMETER;
            s.sampleRate = value;
            return AACENC_OK;
        case AACENC_CHANNELMODE: {
            const unsigned ch = channelsOfMode(value);
            if (ch == 0 || ch > e->maxChannels) return AACENC_INVALID_CONFIG;
            s.channelMode = value;
            return AACENC_OK;
        }
        case AACENC_CHANNELORDER:
            if (value > 1) return AACENC_UNSUPPORTED_PARAMETER;
            s.channelOrder = value;
            return AACENC_OK;
        case AACENC_TRANSMUX:
            if (value != kAacEncTransportRaw && value != kAacEncTransportAdts) return AACENC_UNSUPPORTED_PARAMETER;
            s.transport = value;
            return AACENC_OK;
        case AACENC_AFTERBURNER:
            if (value > 1) return AACENC_UNSUPPORTED_PARAMETER;
            s.afterburner = value;
            return AACENC_OK;
    }
    return AACENC_UNSUPPORTED_PARAMETER;
}

unsigned aacEncoder_GetParam(HANDLE_AACENCODER e, AACENC_PARAM param) {
    if (!e) return 0;
    // Before configuration the values set so far are reported; after it the applied ones, so a
    // setting changed since then shows only after the next encode.
    const Settings& s = e->configured ? e->applied : e->wanted;
    switch (param) {
        case AACENC_AOT: return kObjectTypeLC;
        case AACENC_BITRATE: return e->configured ? e->converter->encodeBitRate() : s.bitrate;
        case AACENC_SAMPLERATE: return s.sampleRate;
        case AACENC_CHANNELMODE: return s.channelMode;
        case AACENC_CHANNELORDER: return s.channelOrder;
        case AACENC_TRANSMUX: return s.transport;
        case AACENC_AFTERBURNER: return s.afterburner;
    }
    return 0;
}

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER e, const AACENC_BufDesc* inBufDesc, const AACENC_BufDesc* outBufDesc,
                          const AACENC_InArgs* inArgs, AACENC_OutArgs* outArgs) {
    if (!e) return AACENC_INVALID_HANDLE;
    // Any setting change since the last apply rebuilds the converter, discarding the old one with
    // whatever it held, and the end-of-input flag.
    if (!e->configured || !(e->wanted == e->applied)) {
        if (e->apply() != AACENC_OK) return AACENC_INIT_ERROR;
    }
    // A call with all four arguments null only applies the settings.
    if (!inBufDesc && !outBufDesc && !inArgs && !outArgs) return AACENC_OK;
    if (!inArgs || !outArgs) return AACENC_UNSUPPORTED_PARAMETER;
    *outArgs = {};

    const int outIndex = findBuffer(outBufDesc, OUT_BITSTREAM_DATA);
    if (outIndex < 0 || !outBufDesc->bufs[outIndex] || outBufDesc->bufSizes[outIndex] <= 0)
        return AACENC_UNSUPPORTED_PARAMETER;
    const bool adts = e->applied.transport == kAacEncTransportAdts;
    const unsigned header = adts ? kAdtsHeaderSize : 0;
    const auto outSize = static_cast<unsigned>(outBufDesc->bufSizes[outIndex]);
    // The output buffer must hold more than the ADTS header when one is written; with raw
    // transport any positive size passes this check.
    if (outSize <= header) return AACENC_ENCODE_ERROR;
    auto* out = static_cast<uint8_t*>(outBufDesc->bufs[outIndex]);

    const unsigned channels = e->channels();
    InputCursor cursor;
    cursor.channels = channels;
    if (inArgs->numInSamples == -1) {
        e->inputEnded = true;
    } else if (inArgs->numInSamples > 0) {
        const int inIndex = findBuffer(inBufDesc, IN_AUDIO_DATA);
        if (inIndex < 0 || !inBufDesc->bufs[inIndex]) return AACENC_UNSUPPORTED_PARAMETER;
        if (inBufDesc->bufElSizes && inBufDesc->bufElSizes[inIndex] != 2) return AACENC_UNSUPPORTED_PARAMETER;
        // Sizes are bytes of 2-byte samples; numInSamples is clamped to what the buffer holds, and
        // only whole frames are taken, so a trailing partial frame is left. Example: stereo, 2050
        // samples given with a 4096-byte buffer: 2048 samples, 1024 frames.
        const unsigned available = static_cast<unsigned>(std::max(0, inBufDesc->bufSizes[inIndex])) / 2;
        const unsigned samples = std::min(static_cast<unsigned>(inArgs->numInSamples), available);
        cursor.data = static_cast<const uint8_t*>(inBufDesc->bufs[inIndex]);
        cursor.framesLeft = samples / channels;
    }
    cursor.ended = e->inputEnded;

    uint32_t packets = 1;
    AudioBufferList list(channels, outSize - header, out + header);
    platform::AudioStreamPacketDescription description;
    const OSStatus status = e->converter->fillComplexBuffer(pullInput, &cursor, packets, list, &description);
    // Consumed samples are reported even when encoding fails, so the caller can advance its input.
    outArgs->numInSamples = static_cast<int>(cursor.framesTaken * channels);
    if (status != platform::kAudioNoErr && status != kNoMoreInputNow) return AACENC_ENCODE_ERROR;
    // No packet: either more input is needed (OK with numOutBytes 0) or, once input has ended, EOF
    // is returned.
    if (packets == 0) return e->inputEnded ? AACENC_ENCODE_EOF : AACENC_OK;
    if (adts) writeAdtsHeader(out, e->applied.sampleRate, channels, description.mDataByteSize);
    outArgs->numOutBytes = static_cast<int>(description.mDataByteSize + header);
    return AACENC_OK;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER e, AACENC_InfoStruct* info) {
    if (!e) return AACENC_INVALID_HANDLE;
    if (!info) return AACENC_UNSUPPORTED_PARAMETER;
    if (!e->configured) return AACENC_INIT_ERROR;
    *info = {};
    info->maxOutBufBytes = e->maxOutBytes();
    info->inputChannels = e->channels();
    info->frameLength = kFrameLength;
    info->encoderDelay = kEncoderDelay;
    info->aot = kObjectTypeLC;
    std::memcpy(info->confBuf, e->asc.data(), e->asc.size());
    info->confSize = static_cast<unsigned>(e->asc.size());
    return AACENC_OK;
}
