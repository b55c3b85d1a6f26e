// The PCM mixer: the saturating mix formula, the chunked timeline (append, take, locate)
// and mixing a second channel's audio into queued chunks by timestamp.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encode/RVPCMBufferMixer.h"
#include <tidecast/platform/media/AudioFormat.h>

namespace {

const auto kMono48k = platform::linearPCMDescription(48000, 1, 16);
constexpr int32_t kChunk = 2048;  // 1024 frames of 16-bit mono: 21 ms at 48 kHz

platform::AudioBuffer bufferOf(std::vector<int16_t>& samples) {
    return {1, uint32_t(samples.size() * 2), samples.data()};
}

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& chunk) {
    std::vector<int16_t> s(chunk.size() / 2);
    std::memcpy(s.data(), chunk.data(), s.size() * 2);
    return s;
}

}  // namespace

TEST(RVPCMBufferMixer, MixFormulaTable) {
    struct Case {
        int16_t h, l, expected;
    };
    const Case cases[] = {
        {32767, 32767, 32767}, {-32768, -32768, -32767}, {16384, 16384, 24576}, {100, 200, 300},
        {0, 1234, 1234},       {0, -1234, -1234},        {0, 0, 0},             {1000, -1000, 31},
        {20000, -5000, 18052}, {-20000, 5000, -11948},   {-1234, 0, -1234},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RVPCMBufferMixer::mixSample(c.h, c.l), c.expected) << "h=" << c.h << " l=" << c.l;
    }
    // Every pair stays in 16 bits (the formula never wraps).
    for (int h = -32768; h <= 32767; h += 511)
        for (int l = -32768; l <= 32767; l += 509) {
            const int r = RVPCMBufferMixer::mixSample(int16_t(h), int16_t(l));
            ASSERT_GE(r, -32768);
            ASSERT_LE(r, 32767);
        }
}

TEST(RVPCMBufferMixer, AppendTakeAndBound) {
    RVPCMBufferMixer mixer(kChunk);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), RVPCMBufferMixer::kUnsetTimestamp);
    EXPECT_FALSE(mixer.firstDataWithASBD(kMono48k));

    std::vector<int16_t> samples(1500);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i);
    mixer.appendAudioBuffer(bufferOf(samples), 100);
    EXPECT_EQ(mixer.chunkCount(), 2u);
    EXPECT_EQ(mixer.lastDataBytesRemain(), 1096);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), 100u);

    const auto first = mixer.firstDataWithASBD(kMono48k);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), size_t(kChunk));
    EXPECT_EQ(samplesOf(*first)[1023], 1023);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), 121u);  // 100 + 21.33 ms
    EXPECT_FALSE(mixer.firstDataWithASBD(kMono48k)) << "the last chunk is not full yet";

    // Filling it up: it comes out and the bound becomes unset.
    std::vector<int16_t> rest(548, 7);
    mixer.appendAudioBuffer(bufferOf(rest), 500);
    EXPECT_EQ(mixer.lastDataBytesRemain(), 0);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), 121u) << "a later time does not move the bound";
    const auto second = mixer.firstDataWithASBD(kMono48k);
    ASSERT_TRUE(second);
    EXPECT_EQ(samplesOf(*second)[0], 1024);
    EXPECT_EQ(samplesOf(*second)[1023], 7);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), RVPCMBufferMixer::kUnsetTimestamp);

    // An empty buffer only sets the bound; a chunk size of 0 stores nothing and never loops.
    std::vector<int16_t> none;
    mixer.appendAudioBuffer(bufferOf(none), 40);
    EXPECT_EQ(mixer.chunkCount(), 0u);
    EXPECT_EQ(mixer.lowerBoundTimestamp(), 40u);
    RVPCMBufferMixer zero(0);
    zero.appendAudioBuffer(bufferOf(samples), 0);
    EXPECT_EQ(zero.chunkCount(), 0u);
}

TEST(RVPCMBufferMixer, LocateTable) {
    RVPCMBufferMixer empty(kChunk);
    EXPECT_EQ(empty.locateBufferDataWithTimestamp(5, kMono48k), (RVAudioDataLocation{4294967295u, 4294967295u}));
    std::vector<int16_t> none;
    empty.appendAudioBuffer(bufferOf(none), 50);
    EXPECT_EQ(empty.locateBufferDataWithTimestamp(60, kMono48k), (RVAudioDataLocation{1, 0}));

    RVPCMBufferMixer mixer(kChunk);
    std::vector<int16_t> samples(2 * 1024 + 512);  // 21 + 21 + 10 ms from 100
    mixer.appendAudioBuffer(bufferOf(samples), 100);
    struct Case {
        uint64_t t;
        RVAudioDataLocation expected;
    };
    const Case cases[] = {
        {99, {0, 0}},     {100, {0, 0}},   {110, {0, 975}}, {120, {0, 1950}},
        {121, {1, 0}},    {131, {1, 975}}, {142, {2, 0}},   {147, {2, 512}},
        {152, {4, 0}},    {1000, {4, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mixer.locateBufferDataWithTimestamp(c.t, kMono48k), c.expected) << "t=" << c.t;
    }
}

TEST(RVPCMBufferMixer, MixingFollowsTheTimeline) {
    // Appending while the list is empty or holds one partly filled chunk: no mixing, the
    // second channel's audio goes after the queued data.
    {
        RVPCMBufferMixer mixer(kChunk);
        std::vector<int16_t> a(100, 1000), b(100, 2000);
        const auto first = mixer.mixAudioBuffer(bufferOf(a), 0, kMono48k);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->pts(), 0u);
        EXPECT_EQ(first->frameCount(), 100u);
        const auto second = mixer.mixAudioBuffer(bufferOf(b), 0, kMono48k);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->frameCount(), 100u);
        EXPECT_EQ(mixer.lastDataBytesRemain(), kChunk - 400);
    }
    // A buffer timed inside the queued data is mixed from the start of the chunk holding its
    // time; the part that runs past the queued data is appended at the advanced time.
    {
        RVPCMBufferMixer mixer(kChunk);
        std::vector<int16_t> queued(2 * 1024 + 512, 100);  // chunks at 100, 121, 142 (half full)
        mixer.appendAudioBuffer(bufferOf(queued), 100);
        std::vector<int16_t> incoming(1024 + 512 + 300, 200);
        const auto appended = mixer.mixAudioBuffer(bufferOf(incoming), 130, kMono48k);  // inside chunk 1
        ASSERT_TRUE(appended);
        EXPECT_EQ(appended->pts(), 161u);  // its own time advanced by the two chunks: 130 + 21 + 10
        EXPECT_EQ(appended->frameCount(), 300u);
        const auto& chunks = mixer.bufferList();
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(samplesOf(chunks[0])[0], 100) << "chunks before the located one are untouched";
        EXPECT_EQ(samplesOf(chunks[1])[0], 300) << "mixed from the chunk's first sample";
        EXPECT_EQ(samplesOf(chunks[1])[1023], 300);
        const auto last = samplesOf(chunks[2]);
        EXPECT_EQ(last[511], 300);
        EXPECT_EQ(last[512], 200) << "appended after the queued data";
        EXPECT_EQ(last[811], 200);
        EXPECT_EQ(last[812], 0);
    }
    // A buffer that ends inside the queued data appends nothing.
    {
        RVPCMBufferMixer mixer(kChunk);
        std::vector<int16_t> queued(3 * 1024, 100);
        mixer.appendAudioBuffer(bufferOf(queued), 0);
        std::vector<int16_t> incoming(1500, 50);
        EXPECT_FALSE(mixer.mixAudioBuffer(bufferOf(incoming), 0, kMono48k));
        EXPECT_EQ(samplesOf(mixer.bufferList()[1])[475], 150);
        EXPECT_EQ(samplesOf(mixer.bufferList()[1])[476], 100);
        EXPECT_EQ(mixer.chunkCount(), 3u);
    }
    // A time after the queued data: nothing mixed, all of it appended at its own time.
    {
        RVPCMBufferMixer mixer(kChunk);
        std::vector<int16_t> queued(2 * 1024, 100);
        mixer.appendAudioBuffer(bufferOf(queued), 0);
        std::vector<int16_t> incoming(256, 9);
        const auto appended = mixer.mixAudioBuffer(bufferOf(incoming), 500, kMono48k);
        ASSERT_TRUE(appended);
        EXPECT_EQ(appended->pts(), 500u);
        EXPECT_EQ(appended->frameCount(), 256u);
        EXPECT_EQ(samplesOf(mixer.bufferList()[1])[0], 100);
        EXPECT_EQ(samplesOf(mixer.bufferList()[2])[0], 9);
    }
}
