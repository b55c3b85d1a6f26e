/*
 * Converts linear PCM between layouts, rates and channel counts with libswresample, or encodes PCM
 * to AAC-LC with libavcodec's "aac" encoder, behind a pull interface: fillComplexBuffer asks the
 * caller's input procedure for source frames as it needs them. For PCM output, fillPcm resamples
 * straight into the caller's buffers. For AAC, fillAac alternates between receiving packets from
 * the encoder, sending 1024-sample planar-float frames drained from an AVAudioFifo, and pulling
 * more input through the resampler into that FIFO. An input procedure that returns zero frames
 * ends the input; after that only buffered audio and the encoder's tail come out, until reset
 * reopens the encoder and resampler.
 */
#include "platform/media/AudioConverter.h"
#include "platform/media/LibavLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace platform {

namespace {

// Samples per channel in one AAC-LC frame; openEncoder refuses an encoder that reports any other
// frame size.
constexpr int kAacFrameLength = 1024;
// Largest AAC frame per channel, used by maximumOutputPacketSize: 6144 / 8 = 768 bytes, so stereo
// gives 1536.
constexpr uint32_t kAacMaxBytesPerChannel = 768;  // 6144 bits per channel and frame
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kAacObjectTypeLC = 2;

// How one side of a PCM conversion lays out its samples.
struct PcmLayout {
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;  // planar variant when non-interleaved
    int channels = 0;
    int rate = 0;
    bool bigEndian = false;
    bool planar = false;
    uint32_t sampleBytes = 0;
    // Interleaved data counts all channels, non-interleaved one: 16-bit stereo gives 4
    // interleaved, or 2 in each per-channel buffer.
    uint32_t bufferBytesPerFrame = 0;  // bytes per frame in each buffer
    // Non-interleaved mono counts as one buffer too, since planar is false for it.
    size_t bufferCount() const { return planar ? size_t(channels) : 1; }
};

// Accepts only one-frame packets of a sample format libswresample knows: 32 or 64-bit float, 16 or
// 32-bit signed, 8-bit unsigned; anything else, 24-bit included, is refused.
bool describePcm(const AudioStreamBasicDescription& d, PcmLayout& out) {
    if (d.mFormatID != kAudioFormatLinearPCM || !AudioConverter::isUsableSampleRate(d.mSampleRate)) return false;
    if (d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaxChannels) return false;
    if (d.mFramesPerPacket > 1) return false;
    const bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool isSigned = d.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    AVSampleFormat packed = AV_SAMPLE_FMT_NONE;
    if (isFloat && d.mBitsPerChannel == 32) packed = AV_SAMPLE_FMT_FLT;
    else if (isFloat && d.mBitsPerChannel == 64) packed = AV_SAMPLE_FMT_DBL;
    else if (!isFloat && isSigned && d.mBitsPerChannel == 16) packed = AV_SAMPLE_FMT_S16;
    else if (!isFloat && isSigned && d.mBitsPerChannel == 32) packed = AV_SAMPLE_FMT_S32;
    else if (!isFloat && !isSigned && d.mBitsPerChannel == 8) packed = AV_SAMPLE_FMT_U8;
    if (packed == AV_SAMPLE_FMT_NONE) return false;
    // Mono non-interleaved has the same bytes as interleaved, so it keeps the packed format.
    out.planar = isNonInterleaved(d) && d.mChannelsPerFrame > 1;
    out.format = out.planar ? av_get_planar_sample_fmt(packed) : packed;
    out.channels = static_cast<int>(d.mChannelsPerFrame);
    out.rate = static_cast<int>(std::lround(d.mSampleRate));
    // Byte order only matters above 8 bits; a big-endian 8-bit description is treated as native.
    out.bigEndian = (d.mFormatFlags & kAudioFormatFlagIsBigEndian) && d.mBitsPerChannel > 8;
    out.sampleBytes = d.mBitsPerChannel / 8;
    // Example: 16-bit stereo needs mBytesPerFrame 4 when interleaved and 2 when not; any other
    // value fails the description.
    out.bufferBytesPerFrame = isNonInterleaved(d) ? out.sampleBytes : out.sampleBytes * d.mChannelsPerFrame;
    if (d.mBytesPerFrame != out.bufferBytesPerFrame) return false;
    if (d.mBytesPerPacket != 0 && d.mBytesPerPacket != d.mBytesPerFrame) return false;
    return true;
}

// Accepts AAC with 0 or 1024 frames per packet and object-type flags of 0 or LC only.
bool describeAac(const AudioStreamBasicDescription& d) {
    if (d.mFormatID != kAudioFormatMPEG4AAC || !AudioConverter::isUsableSampleRate(d.mSampleRate)) return false;
    if (d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaxChannels) return false;
    if (d.mFramesPerPacket != 0 && d.mFramesPerPacket != kAacFrameLength) return false;
    // The flags carry the object type; only AAC-LC exists here.
    return d.mFormatFlags == 0 || d.mFormatFlags == kAacObjectTypeLC;
}

// Reverses each sample's bytes in place; a trailing partial sample is left as it is.
void swapBytes(uint8_t* data, size_t bytes, uint32_t sampleBytes) {
    for (size_t i = 0; i + sampleBytes <= bytes; i += sampleBytes) std::reverse(data + i, data + i + sampleBytes);
}

// These deleters let unique_ptr release each libav object through its own free function, several
// of which take the pointer's address.
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A resampler from `in` to the given output; mono is copied to both sides of stereo and
// stereo averaged to mono (the default matrices would lower the level by 3 dB).
std::unique_ptr<SwrContext, SwrDeleter> makeResampler(const PcmLayout& in, AVSampleFormat outFormat, int outChannels,
                                                      int outRate) {
    // The converter knows only channel counts, so both sides get libav's default layout for their
    // count.
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, in.channels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* raw = nullptr;
    const int rc = swr_alloc_set_opts2(&raw, &outLayout, outFormat, outRate, &inLayout, in.format, in.rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, SwrDeleter> swr(raw);
    if (rc < 0 || !swr) return nullptr;
    // soxr is requested only when the rates differ; if it cannot be selected the whole converter
    // fails instead of falling back.
    if (in.rate != outRate && av_opt_set(swr.get(), "resampler", "soxr", 0) < 0) return nullptr;
    if (in.channels == 1 && outChannels == 2) {
        // Stride 1 is the step between output rows, so the two weights feed the single input
        // channel into both outputs at full level.
        const double matrix[2] = {1.0, 1.0};
        if (swr_set_matrix(swr.get(), matrix, 1) < 0) return nullptr;
    } else if (in.channels == 2 && outChannels == 1) {
        const double matrix[2] = {0.5, 0.5};
        if (swr_set_matrix(swr.get(), matrix, 2) < 0) return nullptr;
    }
    // The matrix must be set before swr_init, which builds the mixing from it.
    if (swr_init(swr.get()) < 0) return nullptr;
    return swr;
}

}  // namespace

// State of one converter; the AAC fields matter only when encoder is true.
struct AudioConverter::Impl {
    AudioStreamBasicDescription source;
    AudioStreamBasicDescription destination;
    PcmLayout in;
    PcmLayout out;  // PCM destinations only
    bool encoder = false;
    // Set once the input procedure returns zero frames; only reset clears it.
    bool inputEnded = false;
    std::unique_ptr<SwrContext, SwrDeleter> swr;
    std::vector<uint8_t> swapScratch;

    // AAC
    uint32_t bitRate = 0;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    // A received packet that did not fit the caller's buffer; the next fill copies it out first.
    bool packetPending = false;
    // The encoder answered AVERROR_EOF; no packets come until reset reopens it.
    bool encoderDrained = false;
    // Per-channel float scratch the resampler writes into before the FIFO copies it.
    std::vector<std::vector<float>> planes;

    // Example: stereo gives 128000, while six channels would give 384000 and are capped at 320000.
    uint32_t defaultBitRate() const { return std::min<uint32_t>(64000 * destination.mChannelsPerFrame, 320000); }
    OSStatus openResampler();
    OSStatus openEncoder();
    // Input handed over by `proc`: planes to read, frame count clamped to the bytes present.
    OSStatus readInput(AudioBufferList& list, uint32_t& frames, std::vector<const uint8_t*>& planesOut);
    int convert(uint8_t** outPlanes, int capacity, const uint8_t** inPlanes, int frames);
    OSStatus fillPcm(InputDataProc proc, void* userData, AudioConverter& self, uint32_t& ioPackets,
                     AudioBufferList& out);
    OSStatus fillAac(InputDataProc proc, void* userData, AudioConverter& self, uint32_t& ioPackets,
                     AudioBufferList& out, AudioStreamPacketDescription* descriptions);
    OSStatus pullIntoFifo(InputDataProc proc, void* userData, AudioConverter& self);
    OSStatus sendFrame(int frames);
    void endInputOfEncoder();
};

// The encoder path always resamples to planar float at the destination rate and channel count, the
// format openEncoder gives the AAC encoder.
OSStatus AudioConverter::Impl::openResampler() {
    if (encoder) {
        swr = makeResampler(in, AV_SAMPLE_FMT_FLTP, static_cast<int>(destination.mChannelsPerFrame),
                            static_cast<int>(std::lround(destination.mSampleRate)));
    } else {
        swr = makeResampler(in, out.format, out.channels, out.rate);
    }
    return swr ? kAudioNoErr : kAudioConverterErr_FormatNotSupported;
}

OSStatus AudioConverter::Impl::openEncoder() {
    // The encoder reports its average quantiser at info level on every close; keep
    // libav* at errors unless someone chose a level already.
    media::routeLibavLog();
    // Lowered once per process, and only while the level is still at AV_LOG_INFO.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    });
    // Reopening discards anything still inside the old encoder, together with the pending-packet
    // and drained flags.
    codec.reset();
    packetPending = false;
    encoderDrained = false;
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return kAudioConverterErr_FormatNotSupported;
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(aac));
    if (!ctx) return kAudioConverterErr_UnspecifiedError;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = static_cast<int>(std::lround(destination.mSampleRate));
    av_channel_layout_default(&ctx->ch_layout, static_cast<int>(destination.mChannelsPerFrame));
    ctx->bit_rate = bitRate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Any frame size other than 1024 would break the FIFO framing in fillAac, so it counts as
    // unsupported.
    if (avcodec_open2(ctx.get(), aac, nullptr) < 0 || ctx->frame_size != kAacFrameLength)
        return kAudioConverterErr_FormatNotSupported;
    codec = std::move(ctx);
    return kAudioNoErr;
}

// frames comes in as the count asked for and leaves as the count usable, the smallest whole-frame
// count over all buffers. Example: 512 asked and a 1000-byte 16-bit stereo interleaved buffer give
// 250.
OSStatus AudioConverter::Impl::readInput(AudioBufferList& list, uint32_t& frames,
                                         std::vector<const uint8_t*>& planesOut) {
    if (list.mBuffers.size() < in.bufferCount()) return kAudio_ParamError;
    planesOut.assign(in.bufferCount(), nullptr);
    for (size_t i = 0; i < in.bufferCount(); ++i) {
        const AudioBuffer& b = list.mBuffers[i];
        if (!b.mData) return kAudio_ParamError;
        frames = std::min(frames, b.mDataByteSize / in.bufferBytesPerFrame);
        planesOut[i] = static_cast<const uint8_t*>(b.mData);
    }
    if (in.bigEndian && frames > 0) {
        // The resampler reads native order: swap a copy, never the caller's memory.
        const size_t perBuffer = size_t(frames) * in.bufferBytesPerFrame;
        // The scratch is reused, so pointers handed out here stay valid only until the next
        // readInput.
        swapScratch.resize(perBuffer * in.bufferCount());
        for (size_t i = 0; i < in.bufferCount(); ++i) {
            uint8_t* dst = swapScratch.data() + i * perBuffer;
            std::memcpy(dst, planesOut[i], perBuffer);
            swapBytes(dst, perBuffer, in.sampleBytes);
            planesOut[i] = dst;
        }
    }
    return kAudioNoErr;
}

// Returns the frames written, or swr_convert's negative error.
int AudioConverter::Impl::convert(uint8_t** outPlanes, int capacity, const uint8_t** inPlanes, int frames) {
    // Zeroed dummy planes for up to eight channels; they are never read because the frame count
    // passed with them is 0.
    static const uint8_t kNoInput[kMaxChannels * 8] = {};
    const uint8_t* none[kMaxChannels];
    if (!inPlanes) {
        // A valid pointer with no frames hands out what the resampler holds without ending it.
        for (auto& p : none) p = kNoInput;
        inPlanes = none;
        frames = 0;
    }
    return swr_convert(swr.get(), outPlanes, capacity, inPlanes, frames);
}

// ioPackets comes in as the frames the caller can take and leaves as the frames written; capacity
// is further cut to the smallest buffer.
OSStatus AudioConverter::Impl::fillPcm(InputDataProc proc, void* userData, AudioConverter& self, uint32_t& ioPackets,
                                       AudioBufferList& list) {
    uint32_t capacity = ioPackets;
    ioPackets = 0;
    if (list.mBuffers.size() < out.bufferCount()) return kAudio_ParamError;
    for (size_t i = 0; i < out.bufferCount(); ++i) {
        if (!list.mBuffers[i].mData) return kAudio_ParamError;
        capacity = std::min(capacity, list.mBuffers[i].mDataByteSize / out.bufferBytesPerFrame);
    }
    std::vector<uint8_t*> base(out.bufferCount());
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t*>(list.mBuffers[i].mData);
    std::vector<uint8_t*> cursor(base.size());
    uint32_t produced = 0;
    auto at = [&](uint32_t frame) {
        for (size_t i = 0; i < base.size(); ++i) cursor[i] = base[i] + size_t(frame) * out.bufferBytesPerFrame;
        return cursor.data();
    };

    OSStatus status = kAudioNoErr;
    // First hands out frames the resampler still holds from earlier calls, before asking for
    // input.
    if (capacity > 0) {
        const int r = convert(at(0), int(capacity), nullptr, 0);
        if (r < 0) return kAudioConverterErr_UnspecifiedError;
        produced = uint32_t(r);
    }
    std::vector<const uint8_t*> inPlanes;
    while (produced < capacity && !inputEnded) {
        // Input frames needed for the remaining output at the rate ratio, rounded up and at least
        // 1. Example: 1024 output frames at 48000 from 44100 input ask for ceil(1024 * 44100 /
        // 48000) = 941.
        const double wanted = std::ceil(double(capacity - produced) * in.rate / out.rate);
        uint32_t frames = static_cast<uint32_t>(std::max(1.0, std::min(wanted, double(UINT32_MAX))));
        AudioBufferList input(in.bufferCount());
        // The procedure may lower frames, and zero means the input ended. An error status stops
        // the fill, but frames produced so far are still reported.
        status = proc(self, frames, input, userData);
        if (status != kAudioNoErr) break;
        if (frames == 0) {
            inputEnded = true;
            uint8_t** planes = at(produced);
            // Null input flushes the resampler's delay; samples that do not fit stay in it and
            // come out through the first convert of the next fill.
            const int r = swr_convert(swr.get(), planes, int(capacity - produced), nullptr, 0);
            if (r > 0) produced += uint32_t(r);
            break;
        }
        status = readInput(input, frames, inPlanes);
        if (status != kAudioNoErr) break;
        const int r = convert(at(produced), int(capacity - produced), inPlanes.data(), int(frames));
        if (r < 0) {
            status = kAudioConverterErr_UnspecifiedError;
            break;
        }
        produced += uint32_t(r);
    }
    // Sizes are set even after an error, so the caller sees exactly what was produced.
    for (size_t i = 0; i < base.size(); ++i) {
        list.mBuffers[i].mDataByteSize = produced * out.bufferBytesPerFrame;
        list.mBuffers[i].mNumberChannels = out.planar ? 1 : uint32_t(out.channels);
        // Swapped only after resampling, because libswresample writes native byte order.
        if (out.bigEndian) swapBytes(base[i], size_t(produced) * out.bufferBytesPerFrame, out.sampleBytes);
    }
    ioPackets = produced;
    return status;
}

// Moves `frames` samples per channel from the FIFO into a new frame and sends it; fewer than 1024
// happens only for the last frame in endInputOfEncoder.
OSStatus AudioConverter::Impl::sendFrame(int frames) {
    AVFrame* f = frame.get();
    // Unref first so av_frame_get_buffer allocates new buffers instead of touching ones the
    // encoder may still reference.
    av_frame_unref(f);
    f->nb_samples = frames;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = codec->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &codec->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
        return kAudioConverterErr_UnspecifiedError;
    if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(f->data), frames) != frames)
        return kAudioConverterErr_UnspecifiedError;
    return avcodec_send_frame(codec.get(), f) < 0 ? kAudioConverterErr_UnspecifiedError : kAudioNoErr;
}

void AudioConverter::Impl::endInputOfEncoder() {
    inputEnded = true;
    // What the resampler still holds, then a short last frame, then the encoder's tail.
    const int channels = codec->ch_layout.nb_channels;
    // With no input, swr_get_out_samples bounds what the flush can produce and sizes the scratch.
    const int tail = swr_get_out_samples(swr.get(), 0);
    if (tail > 0) {
        planes.assign(size_t(channels), std::vector<float>(size_t(tail)));
        std::vector<uint8_t*> p(static_cast<size_t>(channels), nullptr);
        for (int c = 0; c < channels; ++c) p[size_t(c)] = reinterpret_cast<uint8_t*>(planes[size_t(c)].data());
        const int r = swr_convert(swr.get(), p.data(), tail, nullptr, 0);
        if (r > 0) av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(p.data()), r);
    }
    while (av_audio_fifo_size(fifo.get()) > 0) {
        if (sendFrame(std::min(av_audio_fifo_size(fifo.get()), kAacFrameLength)) != kAudioNoErr) break;
    }
    // A null frame starts draining: avcodec_receive_packet then yields the remaining packets and
    // finally AVERROR_EOF.
    avcodec_send_frame(codec.get(), nullptr);
}

// Asks for enough input to complete one frame. Example: the FIFO holds 300, so 724 are missing; at
// 44100 in and 48000 out that asks for ceil(724 * 44100 / 48000) = 666 frames.
OSStatus AudioConverter::Impl::pullIntoFifo(InputDataProc proc, void* userData, AudioConverter& self) {
    const int missing = kAacFrameLength - av_audio_fifo_size(fifo.get());
    const double wanted = std::ceil(double(missing) * in.rate / codec->sample_rate);
    uint32_t frames = static_cast<uint32_t>(std::max(1.0, wanted));
    AudioBufferList input(in.bufferCount());
    OSStatus status = proc(self, frames, input, userData);
    if (status != kAudioNoErr) return status;
    if (frames == 0) {
        endInputOfEncoder();
        return kAudioNoErr;
    }
    std::vector<const uint8_t*> inPlanes;
    if ((status = readInput(input, frames, inPlanes)) != kAudioNoErr) return status;
    // Upper bound of output for this input plus what the resampler holds, so the convert call
    // below has room for all of it.
    const int room = swr_get_out_samples(swr.get(), int(frames));
    if (room < 0) return kAudioConverterErr_UnspecifiedError;
    const int channels = codec->ch_layout.nb_channels;
    if (planes.size() != size_t(channels)) planes.assign(size_t(channels), {});
    std::vector<uint8_t*> p(static_cast<size_t>(channels), nullptr);
    for (int c = 0; c < channels; ++c) {
        auto& plane = planes[size_t(c)];
        // Scratch planes only grow, so a large input keeps its larger buffers.
        if (plane.size() < size_t(room)) plane.resize(size_t(room));
        p[size_t(c)] = reinterpret_cast<uint8_t*>(plane.data());
    }
    const int r = convert(p.data(), room, inPlanes.data(), int(frames));
    if (r < 0) return kAudioConverterErr_UnspecifiedError;
    if (r > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(p.data()), r) != r)
        return kAudioConverterErr_UnspecifiedError;
    return kAudioNoErr;
}

// ioPackets is the number of packets wanted; they go back to back in buffer 0 and, when
// descriptions is given, each gets its offset and size. Each turn prefers collecting encoder
// output, then sending a full FIFO frame, then pulling input, so the FIFO stays near one frame.
OSStatus AudioConverter::Impl::fillAac(InputDataProc proc, void* userData, AudioConverter& self, uint32_t& ioPackets,
                                       AudioBufferList& list, AudioStreamPacketDescription* descriptions) {
    const uint32_t capacity = ioPackets;
    ioPackets = 0;
    if (list.mBuffers.empty() || !list.mBuffers[0].mData) return kAudio_ParamError;
    auto* dst = static_cast<uint8_t*>(list.mBuffers[0].mData);
    const uint32_t room = list.mBuffers[0].mDataByteSize;
    uint32_t used = 0;
    uint32_t produced = 0;
    OSStatus status = kAudioNoErr;
    while (produced < capacity) {
        if (!packetPending && !encoderDrained) {
            const int r = avcodec_receive_packet(codec.get(), packet.get());
            if (r == 0) {
                packetPending = true;
            } else if (r == AVERROR_EOF) {
                encoderDrained = true;
            } else if (r != AVERROR(EAGAIN)) {
                status = kAudioConverterErr_UnspecifiedError;
                break;
            }
        }
        if (packetPending) {
            const auto size = static_cast<uint32_t>(packet->size);
            // A packet larger than the remaining room stays pending; an error is returned only
            // when not even the first packet fits.
            if (size > room - used) {
                // Kept for the next fill.
                if (produced == 0) status = kAudioConverterErr_InvalidOutputSize;
                break;
            }
            std::memcpy(dst + used, packet->data, size);
            if (descriptions) descriptions[produced] = {int64_t(used), 0, size};
            used += size;
            ++produced;
            av_packet_unref(packet.get());
            packetPending = false;
            continue;
        }
        // Once the input ended, everything was already sent by endInputOfEncoder, so only packets
        // remain to collect.
        if (inputEnded) break;
        if (av_audio_fifo_size(fifo.get()) >= kAacFrameLength) {
            if ((status = sendFrame(kAacFrameLength)) != kAudioNoErr) break;
            continue;
        }
        // pullIntoFifo may end the input, which flushes everything into the encoder; the next turn
        // then collects the packets.
        if ((status = pullIntoFifo(proc, userData, self)) != kAudioNoErr) break;
    }
    list.mBuffers[0].mDataByteSize = used;
    ioPackets = produced;
    return status;
}

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

// The source must be PCM; the destination is AAC when describeAac accepts it, otherwise PCM. For
// AAC the bit rate starts at defaultBitRate and the FIFO starts with room for four frames, growing
// as writes need.
OSStatus AudioConverter::create(const AudioStreamBasicDescription& source,
                                const AudioStreamBasicDescription& destination, std::unique_ptr<AudioConverter>& out) {
    out.reset();
    auto impl = std::make_unique<Impl>();
    impl->source = source;
    impl->destination = destination;
    if (!describePcm(source, impl->in)) return kAudioConverterErr_FormatNotSupported;
    if (describeAac(destination)) {
        impl->encoder = true;
        impl->bitRate = impl->defaultBitRate();
        impl->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(destination.mChannelsPerFrame), 4 * kAacFrameLength));
        impl->frame.reset(av_frame_alloc());
        impl->packet.reset(av_packet_alloc());
        if (!impl->fifo || !impl->frame || !impl->packet) return kAudioConverterErr_UnspecifiedError;
        if (const OSStatus s = impl->openEncoder(); s != kAudioNoErr) return s;
    } else if (!describePcm(destination, impl->out)) {
        return kAudioConverterErr_FormatNotSupported;
    }
    if (const OSStatus s = impl->openResampler(); s != kAudioNoErr) return s;
    out.reset(new AudioConverter(std::move(impl)));
    return kAudioNoErr;
}

// For a non-PCM destination, at least one requested codec class must be among the encoders
// audioFormatEncoders lists for that format; otherwise the choice does not change which encoder is
// used.
OSStatus AudioConverter::createSpecific(const AudioStreamBasicDescription& source,
                                        const AudioStreamBasicDescription& destination,
                                        std::span<const AudioClassDescription> codecs,
                                        std::unique_ptr<AudioConverter>& out) {
    out.reset();
    if (destination.mFormatID != kAudioFormatLinearPCM) {
        std::vector<AudioClassDescription> available;
        audioFormatEncoders(destination.mFormatID, available);
        const bool named = std::any_of(codecs.begin(), codecs.end(), [&](const AudioClassDescription& c) {
            return std::find(available.begin(), available.end(), c) != available.end();
        });
        if (!named) return kAudioConverterErr_FormatNotSupported;
    }
    return create(source, destination, out);
}

const AudioStreamBasicDescription& AudioConverter::sourceFormat() const { return impl_->source; }
const AudioStreamBasicDescription& AudioConverter::destinationFormat() const { return impl_->destination; }
bool AudioConverter::isEncoder() const { return impl_->encoder; }

// Applies the rate by resetting, which reopens the encoder and drops buffered audio; if the new
// rate fails, the old one is restored and reset again.
OSStatus AudioConverter::setEncodeBitRate(uint32_t bitsPerSecond) {
    if (!impl_->encoder) return kAudioConverterErr_PropertyNotSupported;
    if (bitsPerSecond == 0) return kAudio_ParamError;
    const uint32_t previous = impl_->bitRate;
    impl_->bitRate = bitsPerSecond;
    if (const OSStatus s = reset(); s != kAudioNoErr) {
        impl_->bitRate = previous;
        reset();
        return s;
    }
    return kAudioNoErr;
}

// 0 for PCM converters.
uint32_t AudioConverter::encodeBitRate() const { return impl_->encoder ? impl_->bitRate : 0; }

// For PCM this is one frame across all buffers.
OSStatus AudioConverter::maximumOutputPacketSize(uint32_t& size) const {
    size = impl_->encoder ? kAacMaxBytesPerChannel * impl_->destination.mChannelsPerFrame
                          : impl_->out.bufferBytesPerFrame * uint32_t(impl_->out.bufferCount());
    return kAudioNoErr;
}

// The AudioSpecificConfig from the encoder's extradata, present because openEncoder sets
// AV_CODEC_FLAG_GLOBAL_HEADER; empty for PCM.
std::vector<uint8_t> AudioConverter::magicCookie() const {
    if (!impl_->encoder || !impl_->codec || !impl_->codec->extradata) return {};
    return {impl_->codec->extradata, impl_->codec->extradata + impl_->codec->extradata_size};
}

OSStatus AudioConverter::fillComplexBuffer(InputDataProc proc, void* userData, uint32_t& ioOutputDataPacketSize,
                                           AudioBufferList& out, AudioStreamPacketDescription* packetDescriptions) {
    // Without an input procedure nothing can be pulled, so zero packets are reported.
    if (!proc) {
        ioOutputDataPacketSize = 0;
        return kAudio_ParamError;
    }
    if (impl_->encoder) return impl_->fillAac(proc, userData, *this, ioOutputDataPacketSize, out, packetDescriptions);
    return impl_->fillPcm(proc, userData, *this, ioOutputDataPacketSize, out);
}

// Only encoders switch source formats mid-stream, and only before the input ends. The new
// resampler is built first, so a failure leaves the old one in place; the old one's held samples
// are flushed into the FIFO so no audio is lost at the switch.
OSStatus AudioConverter::changeSourceFormat(const AudioStreamBasicDescription& source) {
    Impl& m = *impl_;
    if (!m.encoder || !m.codec || m.inputEnded) return kAudioConverterErr_PropertyNotSupported;
    PcmLayout in;
    if (!describePcm(source, in)) return kAudioConverterErr_FormatNotSupported;
    const int channels = m.codec->ch_layout.nb_channels;
    auto swr = makeResampler(in, AV_SAMPLE_FMT_FLTP, channels, m.codec->sample_rate);
    if (!swr) return kAudioConverterErr_FormatNotSupported;
    // The old resampler's last samples (its delay) go to the frames being filled.
    const int tail = swr_get_out_samples(m.swr.get(), 0);
    if (tail > 0) {
        m.planes.assign(size_t(channels), std::vector<float>(size_t(tail)));
        std::vector<uint8_t*> p(size_t(channels), nullptr);
        for (int c = 0; c < channels; ++c) p[size_t(c)] = reinterpret_cast<uint8_t*>(m.planes[size_t(c)].data());
        const int r = swr_convert(m.swr.get(), p.data(), tail, nullptr, 0);
        if (r > 0 && av_audio_fifo_write(m.fifo.get(), reinterpret_cast<void**>(p.data()), r) != r)
            return kAudioConverterErr_UnspecifiedError;
    }
    m.source = source;
    m.in = in;
    m.swr = std::move(swr);
    return kAudioNoErr;
}

// Clears the ended flag and buffered audio and builds the encoder and resampler anew, so the next
// output starts a fresh stream without samples from before.
OSStatus AudioConverter::reset() {
    Impl& m = *impl_;
    m.inputEnded = false;
    if (m.encoder) {
        av_audio_fifo_reset(m.fifo.get());
        if (m.packetPending) av_packet_unref(m.packet.get());
        if (const OSStatus s = m.openEncoder(); s != kAudioNoErr) return s;
    }
    return m.openResampler();
}

}  // namespace platform
