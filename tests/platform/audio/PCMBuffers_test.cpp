/*
 * Tests the PCM buffer helpers: writePCM and readPCM convert between float planes and the engine's
 * integer or float, interleaved or planar layouts, and readPCM returns silence beyond the data or
 * for null buffers. Also tests mapChannels' averaging and copying rules when channel counts
 * differ, and isEngineFormat's rejection of layouts the engine cannot run.
 */
#include <tidecast/platform/audio/PCMBuffers.h>

#include <gtest/gtest.h>

#include <tidecast/platform/media/AudioFormat.h>

using namespace platform;

namespace {

struct FormatCase {
    const char* name;
    AudioStreamBasicDescription format;
    float tolerance;
};

TEST(PCMBuffers, WriteThenReadGivesTheSamplesBackInEveryEngineFormat) {
    // Tolerances follow the sample type: int16 rounding may move a sample by up to about 2/32767,
    // int32 by about 1e-6, and float round trips must be exact.
    const FormatCase cases[] = {
        {"int16 interleaved stereo", linearPCMDescription(16000, 2, 16), 2.0f / 32767},
        {"int32 planar stereo", linearPCMDescription(16000, 2, 32, false, true), 1e-6f},
        {"float interleaved mono", linearPCMDescription(48000, 1, 32, true), 0.0f},
        {"float planar three channels", linearPCMDescription(48000, 3, 32, true, true), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(isEngineFormat(c.format));
        const uint32_t channels = c.format.mChannelsPerFrame;
        FloatPlanes in(channels, 64), out(channels, 64);
        // Samples run from -0.8 (frame 0) to 0.775 plus 0.01 per channel (frame 63, channel 2
        // gives 0.795), so none clips, and each channel is offset so that swapped channels fail
        // the check.
        for (uint32_t ch = 0; ch < channels; ++ch)
            for (uint32_t i = 0; i < 64; ++i) in[ch][i] = float(int(i) - 32) / 40.0f + 0.01f * float(ch);
        auto storage = createAudioBufferList(c.format, 64);
        // The list's buffer count must match what the format calls for, one shared buffer or one
        // per channel.
        ASSERT_EQ(storage->list().mNumberBuffers(), bufferCountForFormat(c.format));
        writePCM(c.format, in.planes(), 64, storage->list(), 0);
        readPCM(c.format, storage->list(), 0, 64, out.planes());
        for (uint32_t ch = 0; ch < channels; ++ch)
            for (uint32_t i = 0; i < 64; ++i)
                ASSERT_NEAR(out[ch][i], in[ch][i], c.tolerance + 1e-7f) << "channel " << ch << " frame " << i;
    }
}

TEST(PCMBuffers, ReadingPastWhatABufferHoldsGivesSilenceAndNullDataReadsAsSilence) {
    const auto format = linearPCMDescription(16000, 1, 16);
    std::vector<int16_t> samples = {1000, 2000, 3000};
    // A 6-byte list holds only three int16 frames. Reading 6 frames from frame 1 yields 2000/32768
    // and 3000/32768, then four zeros; out[0][5] was set to 7 to show that silence is written, not
    // skipped.
    AudioBufferList list(1, uint32_t(samples.size() * 2), samples.data());
    FloatPlanes out(1, 6);
    out.planes()[0][5] = 7.0f;
    readPCM(format, list, 1, 6, out.planes());
    EXPECT_FLOAT_EQ(out[0][0], 2000.0f / 32768);
    EXPECT_FLOAT_EQ(out[0][1], 3000.0f / 32768);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(out[0][i], 0.0f);

    // Asking for zero frames builds only the structure: planar stereo gives two buffers with null
    // data and zero size, and reading them clears the planes.
    auto structureOnly = createAudioBufferList(linearPCMDescription(16000, 2, 32, true, true), 0);
    ASSERT_EQ(structureOnly->list().mNumberBuffers(), 2u);
    for (const auto& b : structureOnly->list().mBuffers) {
        EXPECT_EQ(b.mData, nullptr);
        EXPECT_EQ(b.mDataByteSize, 0u);
    }
    FloatPlanes two(2, 4);
    two[1][3] = 1.0f;
    readPCM(structureOnly->format(), structureOnly->list(), 0, 4, two.planes());
    EXPECT_EQ(two[1][3], 0.0f);
}

TEST(PCMBuffers, ChannelMappingRules) {
    FloatPlanes src(3, 2), dst(3, 2);
    src[0][0] = 0.3f, src[1][0] = 0.6f, src[2][0] = 0.9f;
    // Many to mono averages.
    mapChannels(src.planes(), 3, dst.planes(), 1, 1);
    // Three to one averages: (0.3 + 0.6 + 0.9) / 3 = 0.6.
    EXPECT_FLOAT_EQ(dst[0][0], 0.6f);
    // Mono feeds every channel.
    mapChannels(src.planes(), 1, dst.planes(), 3, 1);
    EXPECT_FLOAT_EQ(dst[1][0], 0.3f);
    EXPECT_FLOAT_EQ(dst[2][0], 0.3f);
    // Two to three: channel c takes c mod 2.
    mapChannels(src.planes(), 2, dst.planes(), 3, 1);
    // Channel 2 takes source 0 (2 mod 2), giving 0.3; channel 1 takes source 1, 0.6.
    EXPECT_FLOAT_EQ(dst[2][0], 0.3f);
    EXPECT_FLOAT_EQ(dst[1][0], 0.6f);

    // Many to fewer: channel c averages the channels c, c + count, ...; none is left out.
    // In place too (the same planes on both sides).
    FloatPlanes many(9, 1);
    for (uint32_t c = 0; c < 9; ++c) many[c][0] = 0.1f * float(c + 1);
    FloatPlanes eight(8, 1);
    mapChannels(many.planes(), 9, eight.planes(), 8, 1);
    // Nine to eight: channel 0 averages sources 0 and 8, (0.1 + 0.9) / 2, and channel 7 has only
    // source 7, 0.8.
    EXPECT_FLOAT_EQ(eight[0][0], (0.1f + 0.9f) / 2);
    EXPECT_FLOAT_EQ(eight[7][0], 0.8f);
    // In place works here because output plane c reads only planes c, c + 4 and c + 8, and writes
    // only plane c among planes 0 to 3, so no source is overwritten before it is read.
    mapChannels(many.planes(), 9, many.planes(), 4, 1);
    EXPECT_FLOAT_EQ(many[0][0], (0.1f + 0.5f + 0.9f) / 3);
    EXPECT_FLOAT_EQ(many[3][0], (0.4f + 0.8f) / 2);
}

TEST(PCMBuffers, FormatsTheEngineCannotRunAreRefused) {
    auto bigEndian = linearPCMDescription(16000, 1, 16);
    bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    auto noChannels = linearPCMDescription(16000, 0, 16);
    auto tooMany = linearPCMDescription(16000, kMaxEngineChannels + 1, 16);
    auto eightBit = linearPCMDescription(16000, 1, 8);
    // Big-endian, zero channels, more than kMaxEngineChannels, 8-bit samples and AAC are each
    // refused.
    for (const auto& f : {bigEndian, noChannels, tooMany, eightBit, aacDescription(48000, 2)}) EXPECT_FALSE(isEngineFormat(f));
}

}  // namespace
