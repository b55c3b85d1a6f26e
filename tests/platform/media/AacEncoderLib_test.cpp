// The software AAC library layer: parameters, HE-AAC requests encoding AAC-LC, the
// one-frame-per-call hand-over with nothing lost, raw and ADTS output, and the end of input.
#include <gtest/gtest.h>

#include <vector>

#include "AudioSignals.h"
#include "platform/media/AacEncoderLib.h"

namespace {

// Owns one encoder handle and closes it when the wrapper goes out of scope. `configure` sets every
// parameter and then calls encode with no buffers, which applies them; `ParameterTable` shows the
// encoder reports `AACENC_INIT_ERROR` from `aacEncInfo` until that happens.
struct Encoder {
    HANDLE_AACENCODER h = nullptr;
    explicit Encoder(unsigned maxChannels = 2) { EXPECT_EQ(aacEncOpen(&h, 0, maxChannels), AACENC_OK); }
    ~Encoder() { aacEncClose(&h); }
    void configure(unsigned aot, unsigned rate, unsigned mode, unsigned transport) {
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_AOT, aot), AACENC_OK);
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_SAMPLERATE, rate), AACENC_OK);
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_CHANNELMODE, mode), AACENC_OK);
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_CHANNELORDER, 1), AACENC_OK);
        // The bitrate scales with the channel mode: mode 1 gives 64000 and mode 2 gives 128000.
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_BITRATE, 64000 * mode), AACENC_OK);
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_TRANSMUX, transport), AACENC_OK);
        ASSERT_EQ(aacEncoder_SetParam(h, AACENC_AFTERBURNER, 1), AACENC_OK);
        ASSERT_EQ(aacEncEncode(h, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
    }
    // One encode call; returns the error and fills `out`.
    AACENC_ERROR encode(const int16_t* pcm, int samples, std::vector<uint8_t>& out, AACENC_OutArgs& outArgs) {
        // Sizes are in bytes and elements are 16-bit, so `samples` interleaved samples take
        // `samples * 2` bytes. `numInSamples` counts samples across all channels, not frames.
        void* inBufs[] = {const_cast<int16_t*>(pcm)};
        int inIds[] = {IN_AUDIO_DATA}, inSizes[] = {samples * 2}, inEl[] = {2};
        void* outBufs[] = {out.data()};
        int outIds[] = {OUT_BITSTREAM_DATA}, outSizes[] = {int(out.size())}, outEl[] = {1};
        const AACENC_BufDesc in{1, inBufs, inIds, inSizes, inEl};
        const AACENC_BufDesc o{1, outBufs, outIds, outSizes, outEl};
        AACENC_InArgs inArgs;
        inArgs.numInSamples = samples;
        return aacEncEncode(h, &in, &o, &inArgs, &outArgs);
    }
};

}  // namespace

// Every case runs in turn on one opened but unapplied handle. A value is checked against the
// open-time limits; for example, channel mode 6 fails because this handle was opened for 2
// channels.
TEST(AacEncoderLib, ParameterTable) {
    Encoder e(2);
    struct Case {
        AACENC_PARAM param;
        unsigned value;
        AACENC_ERROR expected;
    };
    const Case cases[] = {
        {AACENC_AOT, 2, AACENC_OK},
        {AACENC_AOT, 5, AACENC_OK},
        {AACENC_AOT, 29, AACENC_OK},
        {AACENC_AOT, 23, AACENC_INVALID_CONFIG},
        {AACENC_SAMPLERATE, 48000, AACENC_OK},
        {AACENC_SAMPLERATE, 7350, AACENC_OK},
        {AACENC_SAMPLERATE, 47999, AACENC_UNSUPPORTED_PARAMETER},
        {AACENC_SAMPLERATE, 0, AACENC_UNSUPPORTED_PARAMETER},
        {AACENC_CHANNELMODE, 1, AACENC_OK},
        {AACENC_CHANNELMODE, 2, AACENC_OK},
        {AACENC_CHANNELMODE, 6, AACENC_INVALID_CONFIG},  // more channels than opened with
        {AACENC_CHANNELMODE, 0, AACENC_INVALID_CONFIG},
        {AACENC_CHANNELORDER, 1, AACENC_OK},
        {AACENC_CHANNELORDER, 2, AACENC_UNSUPPORTED_PARAMETER},
        {AACENC_TRANSMUX, 0, AACENC_OK},
        {AACENC_TRANSMUX, 2, AACENC_OK},
        {AACENC_TRANSMUX, 6, AACENC_UNSUPPORTED_PARAMETER},
        {AACENC_AFTERBURNER, 1, AACENC_OK},
        {AACENC_AFTERBURNER, 3, AACENC_UNSUPPORTED_PARAMETER},
        {AACENC_BITRATE, 128000, AACENC_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aacEncoder_SetParam(e.h, c.param, c.value), c.expected) << "param " << c.param << " = " << c.value;
    }
    HANDLE_AACENCODER none = nullptr;
    EXPECT_EQ(aacEncoder_SetParam(none, AACENC_AOT, 2), AACENC_INVALID_HANDLE);
    EXPECT_EQ(aacEncEncode(none, nullptr, nullptr, nullptr, nullptr), AACENC_INVALID_HANDLE);
    AACENC_InfoStruct info;
    EXPECT_EQ(aacEncInfo(e.h, &info), AACENC_INIT_ERROR) << "nothing applied yet";
    // Opening for 9 channels fails and leaves the handle null rather than half-made.
    EXPECT_EQ(aacEncOpen(&none, 0, 9), AACENC_INVALID_CONFIG);
    EXPECT_EQ(none, nullptr);

    // Eight channels open; a mode the layer has for them is accepted.
    Encoder eight(8);
    EXPECT_EQ(aacEncoder_SetParam(eight.h, AACENC_CHANNELMODE, 6), AACENC_OK);
    EXPECT_EQ(aacEncoder_SetParam(eight.h, AACENC_CHANNELMODE, 7), AACENC_OK);
}

// AOT 5 is paired with mono and AOT 29 with stereo. Both are reported back as AOT 2, and the
// second config byte differs only with the channel count.
TEST(AacEncoderLib, HeAacRequestsEncodeAacLc) {
    for (unsigned aot : {5u, 29u}) {
        Encoder e(2);
        e.configure(aot, 44100, aot == 5 ? 1 : 2, kAacEncTransportRaw);
        EXPECT_EQ(aacEncoder_GetParam(e.h, AACENC_AOT), 2u);
        AACENC_InfoStruct info;
        ASSERT_EQ(aacEncInfo(e.h, &info), AACENC_OK);
        EXPECT_EQ(info.aot, 2u);
        ASSERT_EQ(info.confSize, 2u);
        EXPECT_EQ(info.confBuf[0], 0x12);
        EXPECT_EQ(info.confBuf[1], aot == 5 ? 0x08 : 0x10);
        EXPECT_EQ(info.frameLength, 1024u);
        EXPECT_EQ(info.encoderDelay, 1024u);
        EXPECT_EQ(info.inputChannels, aot == 5 ? 1u : 2u);
    }
}

TEST(AacEncoderLib, EveryTakenSampleIsEncodedOneFramePerCall) {
    for (unsigned transport : {kAacEncTransportRaw, kAacEncTransportAdts}) {
        SCOPED_TRACE(transport == kAacEncTransportRaw ? "raw" : "ADTS");
        Encoder e(2);
        e.configure(2, 48000, 2, transport);
        AACENC_InfoStruct info;
        ASSERT_EQ(aacEncInfo(e.h, &info), AACENC_OK);
        // 10 buffers of 3000 frames: each needs several calls; the caller offers the rest again.
        const size_t bufferFrames = 3000, buffers = 10;
        // 10 buffers of 3000 frames make 30000 stereo frames, or 60000 interleaved samples.
        const auto pcm = testsupport::makeTones(48000, 2, bufferFrames * buffers, {{440}, {1250}}, 0.3);
        std::vector<uint8_t> out(info.maxOutBufBytes);
        size_t frames = 0, taken = 0;
        for (size_t b = 0; b < buffers; ++b) {
            const int16_t* p = pcm.data() + b * bufferFrames * 2;
            // `left` counts interleaved samples, so each buffer starts at 3000 × 2 = 6000.
            int left = int(bufferFrames * 2);
            while (left > 0) {
                AACENC_OutArgs outArgs;
                ASSERT_EQ(e.encode(p, left, out, outArgs), AACENC_OK);
                ASSERT_GE(outArgs.numInSamples, 0);
                // A call counts as progress if it takes input or emits bytes. The loop then
                // re-offers whatever was not taken, starting just past the consumed samples.
                ASSERT_TRUE(outArgs.numInSamples > 0 || outArgs.numOutBytes > 0) << "no progress";
                ASSERT_LE(outArgs.numInSamples, 2 * 2 * 1024) << "more than needed for one frame";
                p += outArgs.numInSamples;
                left -= outArgs.numInSamples;
                taken += size_t(outArgs.numInSamples);
                if (outArgs.numOutBytes > 0) {
                    ++frames;
                    // The mask checks the 12-bit ADTS sync word and a zero layer field, and
                    // ignores the MPEG version and protection bits.
                    const bool adts = out[0] == 0xFF && (out[1] & 0xF6) == 0xF0;
                    EXPECT_EQ(adts, transport == kAacEncTransportAdts);
                    if (adts) {
                        // The 13-bit ADTS frame length spans the low 2 bits of byte 3, all of byte
                        // 4 and the top 3 bits of byte 5. It includes the header, so it must equal
                        // the whole output size.
                        const int length = ((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5);
                        EXPECT_EQ(length, outArgs.numOutBytes);
                        EXPECT_EQ((out[2] >> 2) & 0x0F, 3) << "48000 Hz index";
                        EXPECT_EQ(out[2] >> 6, 1) << "AAC-LC";
                    }
                }
            }
        }
        EXPECT_EQ(taken, pcm.size());
        // 30000 frames / 1024 gives 29 whole frames, less one, so 28 frames appear while input is
        // still coming. The rest stays held until the end of input.
        EXPECT_EQ(frames, bufferFrames * buffers / 1024 - 1);
        // The end of the input: what is held comes out, then EOF.
        size_t tail = 0;
        for (;;) {
            AACENC_OutArgs outArgs;
            // A null buffer with -1 samples marks the end of input. Each following call returns
            // one held frame until the encoder reports EOF.
            const AACENC_ERROR err = e.encode(nullptr, -1, out, outArgs);
            if (err == AACENC_ENCODE_EOF) break;
            ASSERT_EQ(err, AACENC_OK);
            ASSERT_GT(outArgs.numOutBytes, 0);
            ++tail;
        }
        EXPECT_GE(tail, 2u);
    }
}

TEST(AacEncoderLib, RefusedInputs) {
    Encoder e(2);
    e.configure(2, 44100, 2, kAacEncTransportRaw);
    std::vector<int16_t> pcm(2048);
    std::vector<uint8_t> out(1536);
    // 32-bit elements are not PCM this layer takes.
    void* inBufs[] = {pcm.data()};
    // 4-byte elements describe 32-bit samples, which this layer refuses as an unsupported
    // parameter.
    int inIds[] = {IN_AUDIO_DATA}, inSizes[] = {4096}, inEl[] = {4};
    void* outBufs[] = {out.data()};
    int outIds[] = {OUT_BITSTREAM_DATA}, outSizes[] = {1536}, outEl[] = {1};
    const AACENC_BufDesc in{1, inBufs, inIds, inSizes, inEl};
    const AACENC_BufDesc o{1, outBufs, outIds, outSizes, outEl};
    AACENC_InArgs inArgs;
    inArgs.numInSamples = 2048;
    AACENC_OutArgs outArgs;
    EXPECT_EQ(aacEncEncode(e.h, &in, &o, &inArgs, &outArgs), AACENC_UNSUPPORTED_PARAMETER);
    // No output buffer.
    EXPECT_EQ(aacEncEncode(e.h, &in, nullptr, &inArgs, &outArgs), AACENC_UNSUPPORTED_PARAMETER);
    // More samples claimed than the buffer holds: only what is there is read.
    inEl[0] = 2;
    // 100 bytes of 2-byte samples hold 50 samples, so a claim of 1 << 20 is clamped to 50.
    inSizes[0] = 100;
    inArgs.numInSamples = 1 << 20;
    ASSERT_EQ(aacEncEncode(e.h, &in, &o, &inArgs, &outArgs), AACENC_OK);
    EXPECT_EQ(outArgs.numInSamples, 50);
    // A parameter change is applied by the next encode call.
    ASSERT_EQ(aacEncoder_SetParam(e.h, AACENC_SAMPLERATE, 48000), AACENC_OK);
    inArgs.numInSamples = 50;
    // This call applies the 48000 Hz rate that was set just before.
    ASSERT_EQ(aacEncEncode(e.h, &in, &o, &inArgs, &outArgs), AACENC_OK);
    AACENC_InfoStruct info;
    ASSERT_EQ(aacEncInfo(e.h, &info), AACENC_OK);
    // At 44100 Hz the first config byte is 0x12, as `HeAacRequestsEncodeAacLc` checks. Seeing 0x11
    // here shows the new rate took effect.
    EXPECT_EQ(info.confBuf[0], 0x11);
}
