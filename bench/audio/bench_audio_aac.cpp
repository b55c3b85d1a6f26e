// Each iteration encodes one second of 48 kHz stereo (two tones) pushed in 10 ms buffers,
// so the CPU time per iteration is the CPU time per second of audio. The baseline feeds the
// same PCM to libavcodec's "aac" encoder directly (16-bit to planar float by hand, 1024-frame
// frames, packets received and dropped); the encoders under test also convert, packetize
// into FLV tags and time-stamp. Run a release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDECAST_BUILD_TESTS=OFF
//   cmake --build build/bench --target bench_audio_aac && build/bench/bench/audio/bench_audio_aac
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "encode/RVAACEncoder.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/platform/media/AudioFormat.h>

namespace {

// Stream settings shared by the encoders under test and the direct libavcodec baseline, so that
// both get the same rate, channel count and target bit rate.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBitRate = 128000;
// Frames per push: 48000 / 100 = 480 frames, which is 10 ms, so one second of audio takes 100
// pushes.
constexpr int kPushFrames = kRate / 100;

// Builds one second of interleaved stereo: 48000 frames × 2 = 96000 samples, left a 440 Hz tone
// and right a 1250 Hz tone, each at amplitude 8000 out of the 16-bit range of ±32767.
std::vector<int16_t> oneSecond() {
    std::vector<int16_t> pcm(size_t(kRate) * kChannels);
    for (int i = 0; i < kRate; ++i) {
        const double t = double(i) / kRate;
        pcm[size_t(i) * 2] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        pcm[size_t(i) * 2 + 1] = int16_t(8000 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    return pcm;
}

// Takes the encoder's FLV tags and counts only their number and bytes; the byte total feeds the
// kbit_per_s counter.
struct CountingOutput : RVOutputProtocol {
    size_t tags = 0, bytes = 0;
    void pushBuffer(FlvTagPtr tag, const RVMetaData&) override {
        ++tags;
        bytes += tag->size;
    }
};

void encodeWith(benchmark::State& state, uint64_t encoderType) {
    RVAudioStreamingConfiguration configuration(kRate, kChannels, encoderType, kBitRate, {kRVAudioChannelDefault});
    auto encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(configuration);
    auto output = std::make_shared<CountingOutput>();
    encoder->setOutput(output);
    const auto asbd = platform::linearPCMDescription(kRate, kChannels, 16);
    const auto pcm = oneSecond();
    std::vector<int16_t> buffer(size_t(kPushFrames) * kChannels);
    // Not reset between iterations, so time stamps keep rising across the whole run; each push
    // adds 10 ms to match its 480 frames.
    uint64_t ms = 0;
    for (auto _ : state) {
        for (int at = 0; at < kRate; at += kPushFrames) {
            // at is a frame index, so it is scaled by the channel count to get the sample offset;
            // at = 480 starts at sample 960.
            std::copy_n(pcm.begin() + ptrdiff_t(at) * kChannels, buffer.size(), buffer.begin());
            ms += 10;
            // Called before every push, so its cost falls inside the measured time.
            encoder->reloadSourceASDB(asbd);
            // Byte size is samples × 2 bytes: 960 samples give 1920 bytes.
            encoder->pushBuffer({kChannels, uint32_t(buffer.size() * 2), buffer.data()}, asbd, RVMetaData(ms, ms),
                                kRVAudioChannelDefault);
        }
    }
    // Total bytes × 8 / 1000 over all iterations, divided by the iteration count, gives kbit per
    // second of audio, because each iteration is one second.
    state.counters["kbit_per_s"] = benchmark::Counter(double(output->bytes) * 8 / 1000 / double(state.iterations()));
}

// The two encoder benchmarks differ only in the encoder type value passed to the configuration.
void BM_PlatformAACEncoder(benchmark::State& state) { encodeWith(state, 0); }
void BM_SoftwareAACEncoder(benchmark::State& state) { encodeWith(state, 1); }

void BM_LibavcodecDirect(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    AVCodecContext* ctx = avcodec_alloc_context3(aac);
    // Planar float is the sample format requested here, which is why the loop below converts
    // 16-bit samples into per-channel float planes by hand.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, kChannels);
    ctx->bit_rate = kBitRate;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, aac, nullptr) < 0) {
        state.SkipWithError("aac encoder did not open");
        return;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const auto pcm = oneSecond();
    size_t bytes = 0;
    int filled = 0;
    // Sends one full frame, then drains every ready packet until receive stops returning 0;
    // packets are only counted and released. Resetting filled makes the next sample start a fresh
    // frame.
    auto send = [&] {
        avcodec_send_frame(ctx, frame);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes += size_t(packet->size);
            av_packet_unref(packet);
        }
        filled = 0;
    };
    for (auto _ : state) {
        for (int i = 0; i < kRate; ++i) {
            // A fresh buffer is taken for each frame after the previous one has been sent; the
            // unref comes first because av_frame_get_buffer expects a frame that holds no buffers.
            if (filled == 0) {
                av_frame_unref(frame);
                // With a frame size of 1024, one second fills 46 frames (47104 samples), and the
                // remaining 896 samples stay in the partly filled frame, because filled carries
                // over into the next iteration.
                frame->nb_samples = ctx->frame_size;
                frame->format = AV_SAMPLE_FMT_FLTP;
                frame->sample_rate = kRate;
                av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
                av_frame_get_buffer(frame, 0);
            }
            for (int c = 0; c < kChannels; ++c)
                reinterpret_cast<float*>(frame->data[c])[filled] = pcm[size_t(i) * kChannels + size_t(c)] / 32768.0f;
            if (++filled == ctx->frame_size) send();
        }
    }
    // The same formula as the encoders' counter, so the two kbit_per_s figures compare directly.
    state.counters["kbit_per_s"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

}  // namespace

// Each benchmark runs for at least 2 s; the baseline is registered first, so it prints above the
// two encoders.
BENCHMARK(BM_LibavcodecDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlatformAACEncoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SoftwareAACEncoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
