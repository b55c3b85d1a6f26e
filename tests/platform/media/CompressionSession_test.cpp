// The x264 compression session: properties, asynchronous output on its own thread, the
// access-unit layout, parameter sets in the format description, failures delivered as failed
// samples, and invalidation.
#include "platform/media/CompressionSession.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "VideoEncodingTestSupport.h"

using namespace platform;

namespace {

// One record per callback, including the thread it ran on, so tests can check where output was
// delivered.
struct Received {
    int status;
    uint32_t flags;
    SampleBufferPtr sample;
    std::thread::id thread;
};

// Collects callback output under `mutex`. The returned callback captures `this`, so the sink must
// outlive every callback the session can still make.
struct Sink {
    std::mutex mutex;
    std::vector<Received> received;
    CompressionSession::OutputCallback callback() {
        return [this](int status, uint32_t flags, const SampleBufferPtr& sample) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back({status, flags, sample, std::this_thread::get_id()});
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
};

CompressionSessionPtr makeSession(Sink& sink, int w, int h) {
    // Starting at -1 makes a `create` that never writes the status fail the `EXPECT`.
    int status = -1;
    auto s = CompressionSession::create({w, h}, sink.callback(), &status);
    EXPECT_EQ(status, kCompressionSessionSuccess);
    return s;
}

}  // namespace

TEST(CompressionSession, EncodesFramesOnItsOwnThreadInOrder) {
    Sink sink;
    auto session = makeSession(sink, 320, 192);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setProperty(kCompressionPropertyMaxKeyFrameInterval, int64_t{10}), 0);
    ASSERT_EQ(session->setProperty(kCompressionPropertyExpectedFrameRate, int64_t{25}), 0);
    ASSERT_EQ(session->setProperty(kCompressionPropertyAverageBitRate, int64_t{400000}), 0);
    ASSERT_EQ(session->setProperty(kCompressionPropertyProfileLevel, std::string("H264_Main_3_1")), 0);
    ASSERT_EQ(session->setProperty(kCompressionPropertyH264EntropyMode, std::string(kH264EntropyModeCABAC)), 0);
    // All properties above are set before `prepareToEncodeFrames`, while any of them may still
    // change.
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);

    constexpr int kFrames = 25;
    for (int i = 0; i < kFrames; ++i) {
        // The same buffer object is rewritten for every frame: the session takes a snapshot.
        ASSERT_EQ(session->encodeFrame(videotest::frame(320, 192, i), SampleTime::make(1000 + i * 40, 1000),
                                       SampleTime::invalid()),
                  0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
    // `completeFrames` returns only after every frame's callback has run, so the count is exact
    // straight away.
    ASSERT_EQ(sink.count(), size_t(kFrames));

    for (int i = 0; i < kFrames; ++i) {
        const auto& r = sink.received[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.status, kCompressionSessionSuccess);
        EXPECT_NE(r.thread, std::this_thread::get_id());
        ASSERT_TRUE(r.sample);
        ASSERT_TRUE(r.sample->isDataReady());
        EXPECT_EQ(r.sample->presentationTimeStamp(), SampleTime::make(1000 + i * 40, 1000));
        // No reordering, so the decode time equals the presentation time.
        EXPECT_EQ(r.sample->decodeTimeStamp(), r.sample->presentationTimeStamp());
        // With an interval of 10, key frames are exactly 0, 10 and 20.
        EXPECT_EQ(r.sample->isKeyFrame(), i % 10 == 0) << "fixed interval of 10, no scene-cut key frames";
        bool complete = false;
        const auto types = videotest::nalTypes(r.sample->data(), &complete);
        EXPECT_TRUE(complete);
        ASSERT_FALSE(types.empty());
        // Slices only: parameter sets travel in the format description, never in the sample data.
        for (int t : types) EXPECT_EQ(t, r.sample->isKeyFrame() ? 5 : 1) << "no parameter sets or SEI in the stream";
        const auto& format = r.sample->formatDescription();
        ASSERT_TRUE(format);
        ASSERT_EQ(format->parameterSetCount(), 2u);
        const auto sps = format->parameterSetAtIndex(0);
        ASSERT_GE(sps.size(), 4u);
        // The first SPS byte holds NAL type 7 in its low 5 bits. Byte 1 is profile_idc and byte 3
        // is level_idc. The PPS starts with type 8.
        EXPECT_EQ(sps[0] & 0x1F, 7);
        EXPECT_EQ(sps[1], 77) << "main profile";
        EXPECT_EQ(sps[3], 31) << "level 3.1";
        EXPECT_EQ(format->parameterSetAtIndex(1)[0] & 0x1F, 8);
        EXPECT_EQ(format->width(), 320);
    }
    session->invalidate();
}

// Property values: what is refused, what maps where, and what may change once encoding.
TEST(CompressionSession, Properties) {
    Sink sink;
    auto session = makeSession(sink, 160, 96);
    struct Case {
        const char* key;
        CompressionPropertyValue value;
        int status;
    };
    // Each case sets one property before preparing. A value of the wrong type (a string for an
    // integer) is a parameter error. An unsupported value or an unknown key is
    // `PropertyNotSupported`. The Baseline profile is the one still in effect afterwards.
    const Case cases[] = {
        {kCompressionPropertyMaxKeyFrameInterval, int64_t{48}, 0},
        {kCompressionPropertyMaxKeyFrameInterval, std::string("48"), kCompressionSessionErrorParameter},
        {kCompressionPropertyMaxKeyFrameIntervalDuration, int64_t{1}, 0},
        {kCompressionPropertyExpectedFrameRate, int64_t{24}, 0},
        {kCompressionPropertyAllowFrameReordering, true, kCompressionSessionErrorPropertyNotSupported},
        {kCompressionPropertyAllowFrameReordering, false, 0},
        {kCompressionPropertyRealTime, true, 0},
        {kCompressionPropertyAverageBitRate, int64_t{-5}, kCompressionSessionErrorParameter},
        {kCompressionPropertyAverageBitRate, int64_t{300000}, 0},
        {kCompressionPropertyDataRateLimits, std::vector<int64_t>{56250, 1}, 0},
        {kCompressionPropertyDataRateLimits, std::vector<int64_t>{56250}, kCompressionSessionErrorParameter},
        {kCompressionPropertyProfileLevel, std::string("H264_Baseline_3_1"), 0},
        {kCompressionPropertyProfileLevel, std::string("H264_Extended_3_1"), kCompressionSessionErrorPropertyNotSupported},
        {kCompressionPropertyProfileLevel, std::string("H264_Main_9_9"), kCompressionSessionErrorPropertyNotSupported},
        {kCompressionPropertyH264EntropyMode, std::string("CAVLC"), 0},
        {kCompressionPropertyH264EntropyMode, std::string("Huffman"), kCompressionSessionErrorPropertyNotSupported},
        {"NoSuchKey", int64_t{1}, kCompressionSessionErrorPropertyNotSupported},
    };
    for (const auto& c : cases) EXPECT_EQ(session->setProperty(c.key, c.value), c.status) << c.key;
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);

    // Once encoding, only the rate still changes.
    EXPECT_EQ(session->setProperty(kCompressionPropertyAverageBitRate, int64_t{100000}), 0);
    EXPECT_EQ(session->setProperty(kCompressionPropertyDataRateLimits, std::vector<int64_t>{18750, 1}), 0);
    // Setting a fixed property to its current value still succeeds after preparing; only a
    // different value is refused.
    EXPECT_EQ(session->setProperty(kCompressionPropertyMaxKeyFrameInterval, int64_t{48}), 0) << "same value";
    EXPECT_EQ(session->setProperty(kCompressionPropertyMaxKeyFrameInterval, int64_t{12}),
              kCompressionSessionErrorPropertyNotSupported);
    // `property` returns an optional variant holding the latest average rate.
    EXPECT_EQ(std::get<int64_t>(*session->property(kCompressionPropertyAverageBitRate)), 100000);

    // Interval 48 frames but at most 1 s at 24 fps: key frames every 24.
    for (int i = 0; i < 30; ++i)
        session->encodeFrame(videotest::frame(160, 96, i), SampleTime::make(i * 1000 / 24, 1000), SampleTime::invalid());
    session->completeFrames();
    ASSERT_EQ(sink.count(), 30u);
    // The 1 s duration limit at 24 fps cuts the 48-frame interval to 24, so key frames come only
    // at 0 and 24.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sink.received[i].sample->isKeyFrame(), i % 24 == 0) << i;
    EXPECT_EQ(sink.received[0].sample->formatDescription()->parameterSetAtIndex(0)[1], 66) << "baseline";

    // Sizes the encoder cannot take.
    int status = 0;
    // A width of 161 is a parameter error. Another codec means no encoder can be found.
    EXPECT_FALSE(CompressionSession::create({161, 96}, sink.callback(), &status));
    EXPECT_EQ(status, kCompressionSessionErrorParameter);
    EXPECT_FALSE(CompressionSession::create({160, 96, fourCharCode("hvc1")}, sink.callback(), &status));
    EXPECT_EQ(status, kCompressionSessionErrorCouldNotFindEncoder);
}

// A frame that cannot be encoded still reaches the callback, as a failed sample without data;
// after invalidation nothing more arrives.
TEST(CompressionSession, FailuresReachTheCallbackAndInvalidateStopsIt) {
    Sink sink;
    auto session = makeSession(sink, 160, 96);
    ASSERT_EQ(session->encodeFrame(videotest::frame(160, 96, 0), SampleTime::make(0, 1000), SampleTime::invalid()), 0);
    auto odd = PixelBuffer::create(fourCharCode("y416"), 160, 96);
    // The unsupported pixel format is accepted here; it fails later, in the callback.
    ASSERT_EQ(session->encodeFrame(odd, SampleTime::make(40, 1000), SampleTime::invalid()), 0);
    ASSERT_EQ(session->encodeFrame(videotest::frame(320, 180, 2), SampleTime::make(80, 1000), SampleTime::invalid()), 0)
        << "another size is scaled";
    // A null buffer is refused at once and never reaches the callback, so only three callbacks
    // follow.
    EXPECT_EQ(session->encodeFrame(nullptr, SampleTime::make(120, 1000), SampleTime::invalid()),
              kCompressionSessionErrorParameter);
    session->completeFrames();
    ASSERT_EQ(sink.count(), 3u);
    EXPECT_TRUE(sink.received[0].sample->isDataReady());
    // The failed frame still arrives, with a failure status, a sample holding no data, and its own
    // timestamp.
    EXPECT_EQ(sink.received[1].status, kCompressionSessionErrorPixelTransferNotSupported);
    ASSERT_TRUE(sink.received[1].sample);
    EXPECT_FALSE(sink.received[1].sample->isDataReady());
    uint8_t byte;
    EXPECT_NE(sink.received[1].sample->copyDataBytes(0, 1, &byte), kPixelBufferSuccess);
    EXPECT_EQ(sink.received[1].sample->presentationTimeStamp(), SampleTime::make(40, 1000));
    EXPECT_TRUE(sink.received[2].sample->isDataReady());

    for (int i = 0; i < 5; ++i)
        session->encodeFrame(videotest::frame(160, 96, i), SampleTime::make(200 + i * 40, 1000), SampleTime::invalid());
    session->invalidate();
    // Some of the five frames may still be in flight when `invalidate` returns.
    const size_t atInvalidate = sink.count();
    // After `invalidate`, encoding is refused with `InvalidSession`.
    EXPECT_EQ(session->encodeFrame(videotest::frame(160, 96, 9), SampleTime::make(900, 1000), SampleTime::invalid()),
              kCompressionSessionErrorInvalidSession);
    session->completeFrames();
    // At most one more callback, the one already running, may land after invalidation.
    EXPECT_LE(sink.count(), atInvalidate + 1) << "at most the callback that was running";
}

// The session runs the installed factory, so a fake can stand in; null restores x264.
TEST(CompressionSession, FactoryCanBeReplaced) {
    Sink sink;
    int calls = 0;
    // `setFactory` returns the factory it replaces. This one counts its calls and delegates to
    // `createX264`.
    auto previous = CompressionSession::setFactory(
        [&](const CompressionSession::Parameters& p, CompressionSession::OutputCallback cb, int* status) {
            ++calls;
            return CompressionSession::createX264(p, std::move(cb), status);
        });
    EXPECT_TRUE(CompressionSession::create({160, 96}, sink.callback()));
    EXPECT_EQ(calls, 1);
    // Putting the previous factory back means later creates no longer pass through the counting
    // one.
    CompressionSession::setFactory(previous);
    EXPECT_TRUE(CompressionSession::create({160, 96}, sink.callback()));
    EXPECT_EQ(calls, 1);
}

// A rate change on the running session: an average up to the one it was opened with moves
// the output there with no key frame and no new parameter sets; only an average above it
// restarts x264 (a key frame, the same parameter sets).
TEST(CompressionSession, RateChangesWithoutKeyFramesUpToTheOpeningRate) {
    Sink sink;
    auto session = makeSession(sink, 320, 192);
    ASSERT_TRUE(session);
    // An interval of 1000 frames means no scheduled key frame falls within the 175 frames. Any key
    // frame after frame 0 must come from a restart.
    ASSERT_EQ(session->setProperty(kCompressionPropertyMaxKeyFrameInterval, int64_t{1000}), 0);
    ASSERT_EQ(session->setProperty(kCompressionPropertyExpectedFrameRate, int64_t{25}), 0);
    auto setRate = [&](int64_t bitsPerSecond) {
        // As the H.264 encoder sets it: the average and a limit of 1.5 times it per second.
        ASSERT_EQ(session->setProperty(kCompressionPropertyAverageBitRate, bitsPerSecond), 0);
        // The limit is in bytes per 1 s. For example, 800000 * 3 / 16 = 150000 bytes = 1.2 Mbit,
        // which is 1.5 times the average.
        ASSERT_EQ(session->setProperty(kCompressionPropertyDataRateLimits,
                                       std::vector<int64_t>{bitsPerSecond * 3 / 16, 1}),
                  0);
    };
    setRate(800000);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);

    int next = 0;
    // Encodes 25 frames per second at 40 ms each, then waits for all of them. `next` carries the
    // frame number across calls.
    auto encodeSeconds = [&](int seconds) {
        for (int end = next + 25 * seconds; next < end; ++next) {
            ASSERT_EQ(session->encodeFrame(videotest::frame(320, 192, next), SampleTime::make(next * 40, 1000),
                                           SampleTime::invalid()),
                      0);
        }
        ASSERT_EQ(session->completeFrames(), 0);
    };
    // Bytes of the pictures from `from` to `to` (frame numbers), and their key frames.
    auto bytes = [&](int from, int to) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        size_t n = 0;
        for (int i = from; i < to; ++i) n += sink.received[size_t(i)].sample->data().size();
        return n;
    };
    auto keyFrames = [&](int from, int to) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        std::vector<int> keys;
        for (int i = from; i < to; ++i)
            if (sink.received[size_t(i)].sample->isKeyFrame()) keys.push_back(i);
        return keys;
    };

    encodeSeconds(2);  // frames 0-49 at 800 kbit/s
    setRate(150000);
    encodeSeconds(2);  // 50-99 stepping down
    setRate(800000);
    encodeSeconds(2);  // 100-149 back at the opening rate
    setRate(2000000);
    encodeSeconds(1);  // 150-174 above it
    ASSERT_EQ(sink.count(), 175u);

    // The second of each part, after the step has settled.
    const size_t high = bytes(25, 50), low = bytes(75, 100), highAgain = bytes(125, 150);
    EXPECT_LT(low * 2, high) << "lowered: " << high << " -> " << low << " bytes per second";
    EXPECT_GT(highAgain, low * 2) << "raised: " << low << " -> " << highAgain << " bytes per second";
    EXPECT_EQ(keyFrames(0, 150), std::vector<int>{0}) << "no key frame for a rate up to the opening one";
    EXPECT_EQ(keyFrames(150, 175), std::vector<int>{150}) << "a rate above it restarts x264";
    const auto first = sink.received.front().sample->formatDescription();
    auto bytesOf = [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); };
    for (const auto& r : sink.received) {
        const auto& format = r.sample->formatDescription();
        ASSERT_TRUE(format);
        ASSERT_EQ(format->parameterSetCount(), 2u);
        // Every sample, including those after the restart, carries byte-identical SPS and PPS.
        EXPECT_EQ(bytesOf(format->parameterSetAtIndex(0)), bytesOf(first->parameterSetAtIndex(0))) << "the same SPS";
        EXPECT_EQ(bytesOf(format->parameterSetAtIndex(1)), bytesOf(first->parameterSetAtIndex(1))) << "the same PPS";
        for (int t : videotest::nalTypes(r.sample->data())) EXPECT_TRUE(t == 1 || t == 5) << "no parameter sets in the stream";
    }
    session->invalidate();
}
