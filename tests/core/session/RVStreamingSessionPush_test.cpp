// The push paths of the streaming session that need no server: what every form answers
// outside the connected state (and on which thread), screenshots served by the next frame
// in any state, the SEI text waiting for an accepted frame, the byte-order step, and the
// user-triggered diagnosis. What a connected session takes is checked against nginx in the
// publish tests.
#include <gtest/gtest.h>

#include <thread>

#include "LogCapture.h"
#include "SessionTestSupport.h"
#include <tidecast/platform/media/AudioFormat.h>

using namespace sessiontest;

namespace {

// A BGRA picture whose every pixel encodes (index, x, y), so two frames never look alike.
platform::PixelBufferPtr numberedFrame(int index, int width = 64, int height = 48) {
    auto frame = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, width, height);
    platform::PixelBuffer::ScopedLock lock(*frame, 0);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->baseAddress() + size_t(y) * frame->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = uint8_t(index * 37);
            row[x * 4 + 1] = uint8_t(x * 3);
            row[x * 4 + 2] = uint8_t(y * 5);
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

std::vector<uint8_t> pixelsOf(platform::PixelBuffer& frame) {
    platform::PixelBuffer::ScopedLock lock(frame, platform::PixelBuffer::kLockReadOnly);
    std::vector<uint8_t> out;
    for (int y = 0; y < frame.height(); ++y) {
        const uint8_t* row = frame.baseAddress() + size_t(y) * frame.bytesPerRow();
        out.insert(out.end(), row, row + size_t(frame.width()) * 4);
    }
    return out;
}

platform::SampleBufferPtr videoSample(platform::PixelBufferPtr frame) {
    return platform::SampleBuffer::createForImageBuffer(std::move(frame), {});
}

platform::SampleBufferPtr pcmSample(double rate = 44100) {
    const auto asbd = platform::linearPCMDescription(rate, 1, 16);
    return platform::SampleBuffer::createForAudio(asbd, std::vector<uint8_t>(2048, 0), 1024, {});
}

class SessionPush : public testing::Test {
protected:
    void SetUp() override {
        initEnv();
        session_ = RVStreamingSession::create(smallVideo(), monoAudio(), std::nullopt);
    }
    std::shared_ptr<RVStreamingSession> session_;
};

// A screenshot handler's calls: the picture and whether it came on the expected queue.
struct Shots {
    struct Shot {
        int handler;
        platform::gpu::ImagePtr image;
        bool onQueue;
    };
    std::mutex mutex;
    std::vector<Shot> shots;
    platform::DispatchQueuePtr queue;  // null: the main queue

    RVStreamingSession::ScreenshotHandler handler(int id) {
        return [this, id](const platform::gpu::ImagePtr& image) {
            const bool onQueue = queue ? queue->isCurrent() : platform::DispatchQueue::isMainThread();
            std::lock_guard<std::mutex> lock(mutex);
            shots.push_back({id, image, onQueue});
        };
    }
    std::vector<Shot> waitFor(size_t count) {
        testsupport::waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return shots.size() >= count;
        });
        std::lock_guard<std::mutex> lock(mutex);
        return shots;
    }
};

}  // namespace

// Every form refuses at once outside state 2, on the caller's thread, with the logged reason;
// the video sample buffer form says nothing at all.
TEST_F(SessionPush, EveryFormRefusesOutsideTheConnectedStateOnTheCallersThread) {
    using S = RVStreamingSession;
    const auto pcm = platform::linearPCMDescription(44100, 1, 16);
    std::vector<int16_t> samples(1024);
    const platform::AudioBuffer buffer{1, 2048, samples.data()};
    struct Case {
        const char* form;
        std::function<void(S::PushCompletion)> push;
        const char* logged;  // "" for nothing
    };
    const std::vector<Case> cases = {
        {"pixel buffer", [&](auto c) { session_->pushPixelBuffer(numberedFrame(0), c); },
         "cannot push pixelbuffer when stream state is: 0"},
        {"null pixel buffer", [&](auto c) { session_->pushPixelBuffer(nullptr, c); },
         "cannot push pixelbuffer when stream state is: 0"},
        {"video sample buffer", [&](auto c) { session_->pushVideoSampleBuffer(videoSample(numberedFrame(0)), c); }, ""},
        {"audio sample buffer", [&](auto c) { session_->pushAudioSampleBuffer(pcmSample(), c); },
         "cannot push audio sample buffer when stream state is: 0"},
        {"audio sample buffer, mode", [&](auto c) { session_->pushAudioSampleBuffer(pcmSample(), 1, c); },
         "cannot push audio sample buffer when stream state is: 0"},
        {"audio sample buffer, channel",
         [&](auto c) { session_->pushAudioSampleBuffer(pcmSample(), kRVAudioChannelMic, c); },
         "cannot push audio sample buffer when stream state is: 0"},
        {"audio buffer", [&](auto c) { session_->pushAudioBuffer(buffer, pcm, c); },
         "cannot push audio buffer when stream state is: 0"},
        {"audio buffer without a format", [&](auto c) { session_->pushAudioBuffer(buffer, {}, c); },
         "cannot push audio buffer when stream state is: 0"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        int answer = -1;
        std::thread::id thread;
        c.push([&](bool taken) {
            answer = taken;
            thread = std::this_thread::get_id();
        });
        EXPECT_EQ(answer, 0) << c.form << ": answered before returning";
        EXPECT_EQ(thread, std::this_thread::get_id()) << c.form;
        if (*c.logged) {
            EXPECT_EQ(log.count("[V]", c.logged, "Rova-Streaming"), 1u) << c.form;
        } else {
            EXPECT_EQ(log.take("cannot push"), 0u) << c.form;
        }
    }
    EXPECT_FALSE(session_->isPixelBufferPushing()) << "no refusal leaves a frame in flight";
}

// Handlers asked for before a frame all get that frame's picture, in order, on the delegate
// queue; a frame outside state 2 serves them too, a video sample buffer outside state 2 not.
TEST_F(SessionPush, WaitingScreenshotHandlersShareThePictureOfTheNextFrameInOrder) {
    Shots shots;
    session_->getScreenshotWithCompletionHandler(shots.handler(1));
    session_->getScreenshotWithCompletionHandler(shots.handler(2));
    {
        LogCapture log;
        session_->getScreenshotWithCompletionHandler(nullptr);
        EXPECT_EQ(log.count("[W]", "screan shot no handler", "Rova-Streaming"), 1u);
    }
    // Refused for the stream, taken for the screenshot.
    const auto first = numberedFrame(1);
    session_->pushPixelBuffer(first);
    auto got = shots.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].handler, 1);
    EXPECT_EQ(got[1].handler, 2);
    ASSERT_TRUE(got[0].image);
    EXPECT_EQ(got[0].image, got[1].image) << "one picture for both";
    EXPECT_EQ(got[0].image->pixelWidth(), 64);
    EXPECT_EQ(got[0].image->pixelHeight(), 48);
    EXPECT_EQ(got[0].image->copyPixels(platform::gpu::PixelOrder::kBGRA), pixelsOf(*first));
    EXPECT_TRUE(got[0].onQueue && got[1].onQueue) << "on the main queue when no delegate queue is set";

    // The next handler waits for the next frame: not a video sample buffer outside state 2.
    shots.queue = platform::DispatchQueue::create("test.screenshots");
    session_->setDelegateQueue(shots.queue);
    session_->getScreenshotWithCompletionHandler(shots.handler(3));
    session_->pushVideoSampleBuffer(videoSample(numberedFrame(2)));
    const auto third = numberedFrame(3);
    session_->pushPixelBuffer(third);
    got = shots.waitFor(3);
    ASSERT_EQ(got.size(), 3u) << "handlers 1 and 2 were called once";
    EXPECT_EQ(got[2].handler, 3);
    ASSERT_TRUE(got[2].image);
    EXPECT_EQ(got[2].image->copyPixels(platform::gpu::PixelOrder::kBGRA), pixelsOf(*third));
    EXPECT_TRUE(got[2].onQueue) << "on the delegate queue";
}

// The text waits for an accepted frame: refused frames leave it pending; a missing text is
// only logged.
TEST_F(SessionPush, ASeiTextWaitsForAnAcceptedFrame) {
    EXPECT_FALSE(session_->isNeedSendSEI());
    {
        LogCapture log;
        session_->pushSEIMessage(std::nullopt, 3);
        EXPECT_EQ(log.count("[W]", "push SEI message parameter missing", "Rova-Streaming"), 1u);
    }
    EXPECT_FALSE(session_->isNeedSendSEI());
    session_->pushSEIMessage("caption", 0);
    EXPECT_TRUE(session_->isNeedSendSEI()) << "a repeat of 0 is kept";
    session_->pushPixelBuffer(numberedFrame(0));
    EXPECT_TRUE(session_->isNeedSendSEI()) << "a refused frame does not take it";
}

TEST(SessionPushByteOrder, TheModeDecidesWhetherSamplesAreReversed) {
    using platform::kAudioFormatFlagIsBigEndian;
    using platform::kAudioFormatFlagIsFloat;
    using platform::kAudioFormatFlagIsSignedInteger;
    struct Case {
        uint32_t flags;
        uint64_t mode;
        bool expected;
    };
    const std::vector<Case> cases = {
        {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, 0, true},
        {kAudioFormatFlagIsSignedInteger, 0, false},
        {kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian, 0, true},  // big-endian floats too
        {kAudioFormatFlagIsSignedInteger, 1, true},
        {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, 2, false},
        {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, 7, false},
    };
    for (const auto& c : cases) {
        platform::AudioStreamBasicDescription asbd = platform::linearPCMDescription(44100, 2, 16);
        asbd.mFormatFlags = c.flags;
        EXPECT_EQ(RVStreamingSession::needConvertToLittleEndianWithASBD(asbd, c.mode), c.expected)
            << "flags " << c.flags << " mode " << c.mode;
    }
}

// Each sample is reversed on its own, so the channels of a frame stay where they are; a byte
// left over after the last whole sample stays too. Widths other than 2 and 4 are left alone.
TEST(SessionPushByteOrder, SamplesAreReversedOneAtATime) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        platform::AudioStreamBasicDescription asbd;
        Bytes in;
        Bytes out;
        bool converted;
    };
    auto pcm = [](uint32_t channels, uint32_t bits, uint32_t bytesPerFrame = 0) {
        auto d = platform::linearPCMDescription(44100, channels, bits);
        if (bytesPerFrame) d.mBytesPerFrame = d.mBytesPerPacket = bytesPerFrame;
        return d;
    };
    auto planar = platform::linearPCMDescription(44100, 2, 16, false, true);
    const std::vector<Case> cases = {
        // Left 0x0102, right 0x0304, big-endian: little-endian left then right.
        {"16-bit stereo", pcm(2, 16), {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}, true},
        {"16-bit mono, odd size", pcm(1, 16), {1, 2, 3}, {2, 1, 3}, true},
        {"16-bit non-interleaved", planar, {1, 2, 3, 4}, {2, 1, 4, 3}, true},
        {"32-bit stereo", pcm(2, 32), {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}, true},
        {"24-bit packed", pcm(2, 24, 6), {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, false},
    };
    for (const auto& c : cases) {
        Bytes bytes = c.in;
        platform::AudioBuffer buffer{c.asbd.mChannelsPerFrame, uint32_t(bytes.size()), bytes.data()};
        LogCapture log;
        EXPECT_EQ(RVStreamingSession::convertToLittleEndian(buffer, c.asbd), c.converted) << c.name;
        EXPECT_EQ(bytes, c.out) << c.name;
        EXPECT_EQ(log.count("[W]", "unsupport integer bits 24", "Rova-Streaming"), c.converted ? 0u : 1u) << c.name;
    }
}

// Two diagnoses asked for one after the other: each handler hears its own run, once.
TEST_F(SessionPush, EveryDiagnosisCallerGetsItsOwnAnswer) {
    std::mutex mutex;
    std::vector<std::string> answers;
    auto handler = [&](const std::string& name) {
        return [&, name](const std::string& result) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(name + ": " + result);
        };
    };
    // No push URL yet: the diagnosis answers at once that it has no host.
    session_->postDiagnosisWithCompletionHandler(handler("first"));
    session_->postDiagnosisWithCompletionHandler(handler("second"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers,
                  (std::vector<std::string>{"first: diagnosis error:url null", "second: diagnosis error:url null"}));
    }
    // A destroyed session has no diagnosis left: the call is only logged.
    session_->destroy();
    LogCapture log;
    session_->postDiagnosisWithCompletionHandler(handler("late"));
    EXPECT_EQ(log.count("[W]", "no diagnosis since the session is destroyed", "Rova-Streaming"), 1u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answers.size(), 2u);
}
