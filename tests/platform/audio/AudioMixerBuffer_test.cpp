#include "platform/audio/AudioMixerBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include <tidecast/platform/media/AudioFormat.h>

using namespace platform;

namespace {

constexpr AudioSourceId kMic = kAudioSourceInput;
constexpr AudioSourceId kOut = kAudioSourceMainOutput;

AudioTimeStamp at(double sampleTime) { return {sampleTime, 0, kAudioTimeStampSampleTimeValid}; }

// Interleaved 16-bit mono mixer with helpers to feed constant blocks and read them back.
class MixerTest : public ::testing::Test {
protected:
    void SetUp() override { mixer = AudioMixerBuffer::create(format); }

    void feed(AudioSourceId source, int16_t value, uint32_t frames, double time) {
        std::vector<int16_t> block(frames, value);
        AudioBufferList list(1, frames * 2, block.data());
        const auto ts = at(time);
        mixer->enqueue(source, &list, frames, &ts);
    }
    // Dequeues up to `frames`; returns the samples lent by the mixer.
    std::vector<int16_t> take(uint32_t frames, AudioTimeStamp* time = nullptr) {
        AudioBufferList list(1);
        uint32_t count = frames;
        mixer->dequeue(&list, &count, time);
        if (count == 0) return {};
        EXPECT_NE(list.mBuffers[0].mData, nullptr);
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, count * 2);
        const auto* p = static_cast<const int16_t*>(list.mBuffers[0].mData);
        return std::vector<int16_t>(p, p + count);
    }

    AudioStreamBasicDescription format = linearPCMDescription(16000, 1, 16);
    std::unique_ptr<AudioMixerBuffer> mixer;
};

TEST_F(MixerTest, WaitsUntilEverySourceHasTheStretchThenMixesThemSampleForSample) {
    feed(kMic, 1000, 256, 0);
    // Only one source so far: it is mixed alone.
    EXPECT_EQ(take(8192), std::vector<int16_t>(256, 1000));
    feed(kOut, 3000, 256, 0);  // late for what was mixed: dropped
    feed(kMic, 1000, 256, 256);
    EXPECT_TRUE(take(8192).empty()) << "the output source has nothing for this time yet";
    feed(kOut, 3000, 256, 256);
    AudioTimeStamp time;
    EXPECT_EQ(take(8192, &time), std::vector<int16_t>(256, 4000));
    EXPECT_EQ(time.mSampleTime, 256);
    // Fewer frames asked than queued: the rest stays for the next dequeue.
    feed(kMic, 100, 256, 512);
    feed(kOut, 200, 256, 512);
    EXPECT_EQ(take(100).size(), 100u);
    EXPECT_EQ(take(8192), std::vector<int16_t>(156, 300));
}

TEST_F(MixerTest, VolumePerSourceAndSilenceForAGapInTime) {
    mixer->setVolume(kMic, 0.5f);
    EXPECT_FLOAT_EQ(mixer->volume(kMic), 0.5f);
    EXPECT_FLOAT_EQ(mixer->volume(kOut), 1.0f);
    feed(kMic, 8000, 100, 0);
    EXPECT_EQ(take(8192), std::vector<int16_t>(100, 4000));
    // The next block comes 50 frames later than the last one ended: 50 frames of silence.
    feed(kMic, 8000, 100, 150);
    const auto got = take(8192);
    ASSERT_EQ(got.size(), 150u);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 50), std::vector<int16_t>(50, 0));
    EXPECT_EQ(std::vector<int16_t>(got.begin() + 50, got.end()), std::vector<int16_t>(100, 4000));
}

TEST_F(MixerTest, ASourceInItsOwnFormatIsBroughtToTheClientFormat) {
    // Stereo float input into a mono 16-bit mix: the two sides are averaged.
    mixer->setAudioDescription(kMic, linearPCMDescription(16000, 2, 32, true));
    std::vector<float> stereo;
    for (int i = 0; i < 64; ++i) stereo.insert(stereo.end(), {0.5f, 0.0f});
    AudioBufferList list(2, uint32_t(stereo.size() * 4), stereo.data());
    const auto ts = at(0);
    mixer->enqueue(kMic, &list, 64, &ts);
    const auto got = take(8192);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_NEAR(got[10], 0.25 * 32767, 1);
}

TEST_F(MixerTest, CallerBuffersAreFilledInsteadOfLent) {
    feed(kMic, 1234, 32, 0);
    std::vector<int16_t> mine(64, -1);
    AudioBufferList list(1, uint32_t(mine.size() * 2), mine.data());
    uint32_t count = 64;
    mixer->dequeue(&list, &count, nullptr);
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(list.mBuffers[0].mData, mine.data());
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 64u);
    EXPECT_EQ(mine[31], 1234);
    EXPECT_EQ(mine[32], -1);
}

TEST_F(MixerTest, ASourceThatWentQuietStopsHoldingTheOthersBack) {
    feed(kMic, 10, 256, 0);
    feed(kOut, 20, 256, 0);
    EXPECT_EQ(take(8192).size(), 256u);
    // The output stops delivering; once the input is far enough ahead it is mixed alone.
    double t = 256;
    size_t delivered = 0;
    for (int i = 0; i < 40; ++i, t += 256) {
        feed(kMic, 10, 256, t);
        delivered += take(8192).size();
    }
    EXPECT_GT(delivered, 0u);
    EXPECT_EQ(delivered, size_t(40 * 256)) << "the input's frames are all delivered in the end";
}

TEST_F(MixerTest, ANonEngineClientFormatGivesNoMixer) {
    EXPECT_EQ(AudioMixerBuffer::create(aacDescription(48000, 2)), nullptr);
}

}  // namespace
