// The session's PCM converter: the output it asks for, what reaches the delegate, the input
// list coming back when nothing was made, errors, and that a block is never handed twice.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "AudioSignals.h"
#include "encode/RVAudioConverter.h"
#include <tidecast/platform/media/AudioFormat.h>

namespace {

using platform::linearPCMDescription;

struct RecordingDelegate : RVAudioConverterDelegate {
    std::vector<std::vector<int16_t>> buffers;
    std::vector<platform::ErrorPtr> errors;
    void audioConverterDidGetAudioBuffer(RVAudioConverter&, const platform::AudioBuffer& b) override {
        const auto* s = static_cast<const int16_t*>(b.mData);
        buffers.emplace_back(s, s + b.mDataByteSize / 2);
    }
    void audioConverterDidFailWithError(RVAudioConverter&, const platform::ErrorPtr& e) override {
        errors.push_back(e);
    }
};

struct Fixture {
    std::shared_ptr<RVAudioConverter> converter = RVAudioConverter::create();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    Fixture(double from, double to, uint32_t channels = 1) {
        converter->setDelegate(delegate);
        converter->createAudioConverter(linearPCMDescription(from, channels, 16),
                                        linearPCMDescription(to, channels, 16));
    }
};

platform::AudioBufferList listOf(std::vector<int16_t>& samples, uint32_t channels = 1) {
    return platform::AudioBufferList(channels, uint32_t(samples.size() * 2), samples.data());
}

}  // namespace

TEST(RVAudioConverter, OutputAskedOfThePlatform) {
    struct Case {
        double from, to;
        uint32_t length;       // frames given to startConvert
        size_t bufferFrames;   // frames in the input buffer
        uint32_t expected;
    };
    const Case cases[] = {
        {16000, 48000, 1024, 1024, 3072},
        {44100, 48000, 1024, 1024, 1114},
        {16000, 48000, 0, 1024, 3072},  // 2048 bytes converted whole
        {48000, 44100, 0, 480, 441},
    };
    for (const auto& c : cases) {
        Fixture f(c.from, c.to);
        auto pcm = testsupport::makeTones(int(c.from), 1, c.bufferFrames, {{440}}, 0.5);
        f.converter->startConvert(listOf(pcm), c.length);
        EXPECT_EQ(f.converter->lastRequestedPackets(), c.expected) << c.from << " -> " << c.to;
        EXPECT_GE(f.converter->outputBufferSize(), c.expected * 2u);
    }
}

TEST(RVAudioConverter, NoDriftNoReplayAndNothingLeftInsideAtTheEnd) {
    // Two minutes of 44.1 kHz in 1024-frame blocks to 48 kHz. The output never gets ahead of
    // the ideal count (a replayed block would add a whole block's worth), and what it lags
    // behind stays within the resampler's delay (it comes out in bursts, under 1100 frames
    // here): asking for only the truncated share of each block would leave about half a
    // frame more inside the resampler every block, 3000 frames after two minutes.
    Fixture f(44100, 48000);
    const size_t blocks = 120 * 44100 / 1024;
    uint64_t out = 0;
    double maxLag = 0;
    std::vector<int16_t> all;
    for (size_t i = 0; i < blocks; ++i) {
        auto pcm = testsupport::makeTones(44100, 1, 1024, {{1000}}, 0.5, i * 1024);
        auto input = listOf(pcm);
        const auto& result = f.converter->startConvert(input, 1024);
        if (&result != &input) {
            out += result.mBuffers[0].mDataByteSize / 2;
            const auto* s = static_cast<const int16_t*>(result.mBuffers[0].mData);
            all.insert(all.end(), s, s + result.mBuffers[0].mDataByteSize / 2);
        }
        const double ideal = double((i + 1) * 1024) * 48000 / 44100;
        ASSERT_LE(double(out), ideal) << "block " << i;
        maxLag = std::max(maxLag, ideal - double(out));
    }
    EXPECT_LT(maxLag, 2000) << "the backlog grows";
    EXPECT_TRUE(f.delegate->errors.empty());
    // The delegate saw the same audio that came back, and it is still a clean 1 kHz tone.
    size_t delegated = 0;
    for (const auto& b : f.delegate->buffers) delegated += b.size();
    EXPECT_EQ(delegated, out);
    std::vector<double> second(all.begin() + 48000, all.begin() + 96000);
    EXPECT_GT(testsupport::toneShare(second, 1000, 48000), 0.999);

    // Finishing hands out what the resampler held back: all of the input's length comes
    // out, the tone running on to its end (the delegate is not told), and nothing more after.
    const auto& tail = f.converter->finishConvert();
    ASSERT_EQ(tail.mBuffers.size(), 1u);
    const size_t held = tail.mBuffers[0].mDataByteSize / 2;
    EXPECT_NEAR(double(out + held), double(blocks * 1024) * 48000 / 44100, 2);
    const auto* s = static_cast<const int16_t*>(tail.mBuffers[0].mData);
    all.insert(all.end(), s, s + held);
    const std::vector<double> last(all.end() - 48000, all.end());
    EXPECT_GT(testsupport::toneShare(last, 1000, 48000), 0.999);
    size_t delegatedAfter = 0;
    for (const auto& b : f.delegate->buffers) delegatedAfter += b.size();
    EXPECT_EQ(delegatedAfter, out);
    EXPECT_EQ(f.converter->finishConvert().mBuffers[0].mDataByteSize, 0u);
}

TEST(RVAudioConverter, NothingProducedReturnsTheInputWithoutReport) {
    // A block too short to get past the resampler's delay makes no output at first.
    Fixture f(16000, 48000);
    std::vector<int16_t> tiny(8, 100);
    auto input = listOf(tiny);
    const auto& result = f.converter->startConvert(input, 0);
    EXPECT_EQ(&result, &input);
    EXPECT_TRUE(f.delegate->buffers.empty());
    EXPECT_TRUE(f.delegate->errors.empty());
}

TEST(RVAudioConverter, CreateOnceAndReportFailures) {
    // A second set-up with other formats changes nothing.
    Fixture f(16000, 48000);
    f.converter->createAudioConverter(linearPCMDescription(8000, 2, 16), linearPCMDescription(22050, 2, 16));
    EXPECT_EQ(f.converter->sourceAudioStreamBasicDesc().mSampleRate, 16000);
    EXPECT_EQ(f.converter->destAudioStreamBasicDesc().mSampleRate, 48000);

    // Formats the platform cannot convert: reported, no converter, input handed back.
    Fixture bad(16000, 48000);
    bad.converter->stopConvert();
    auto source = linearPCMDescription(16000, 1, 24);
    source.mBytesPerFrame = source.mBytesPerPacket = 3;
    bad.converter->createAudioConverter(source, linearPCMDescription(48000, 1, 16));
    ASSERT_EQ(bad.delegate->errors.size(), 1u);
    EXPECT_EQ(bad.delegate->errors[0]->domain, "AudioConvert.ErrorDomain");
    EXPECT_EQ(bad.delegate->errors[0]->code, platform::kAudioConverterErr_FormatNotSupported);
    EXPECT_EQ(bad.delegate->errors[0]->description, "AudioConverterNew failed");
    EXPECT_EQ(bad.converter->converter(), nullptr);

    std::vector<int16_t> pcm(1024, 1);
    for (int i = 0; i < 3; ++i) {
        auto input = listOf(pcm);
        EXPECT_EQ(&bad.converter->startConvert(input, 0), &input);
    }
    EXPECT_EQ(bad.delegate->errors.size(), 4u);
    EXPECT_EQ(bad.delegate->errors.back()->description, "AudioConverterFillComplexBuffer error!");
    EXPECT_TRUE(bad.converter->audioBufferListArray().empty()) << "failed input must not pile up";
}

TEST(RVAudioConverter, SameRateCopiesEveryBlockOnce) {
    // Same format both sides: each block comes out exactly as it went in, once.
    Fixture f(48000, 48000, 2);
    for (int i = 0; i < 5; ++i) {
        std::vector<int16_t> pcm(960);
        std::iota(pcm.begin(), pcm.end(), int16_t(i * 1000));
        auto input = listOf(pcm, 2);
        const auto& result = f.converter->startConvert(input, 0);
        ASSERT_NE(&result, &input);
        ASSERT_EQ(result.mBuffers[0].mDataByteSize, 960u * 2);
        const auto* s = static_cast<const int16_t*>(result.mBuffers[0].mData);
        EXPECT_EQ(std::vector<int16_t>(s, s + 960), pcm);
    }
    // Only the frames asked for are taken from each buffer.
    std::vector<int16_t> pcm(960, 5);
    auto input = listOf(pcm, 2);
    EXPECT_EQ(f.converter->startConvert(input, 100).mBuffers[0].mDataByteSize, 400u);

    f.converter->stopConvert();
    EXPECT_EQ(f.converter->converter(), nullptr);
    EXPECT_EQ(f.converter->outputBufferSize(), 0u);
}
