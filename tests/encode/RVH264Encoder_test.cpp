// The encoder facade: the choice by encoder type and application state, the fallback to the
// asset-writer encoder (with output and delegate kept), exceptions that are only logged, and
// reloads.
#include "encode/RVH264Encoder.h"

#include <gtest/gtest.h>

#include "EncoderTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "encode/RVNewH264Encoder.h"
#include "encode/RVOldH264Encoder.h"
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>

using namespace encodertest;
using platform::CompressionSession;

namespace {


// An x264 session whose first `failures` samples come back without data.
CompressionSession::Factory failingFirstSamples(int failures) {
    // The one counter is shared by the factory and by every session it makes, so the failure
    // budget spans all sessions, not each one; with `failures` = 3 the first three samples fail
    // and every later one passes through.
    auto left = std::make_shared<std::atomic<int>>(failures);
    return [left](const CompressionSession::Parameters& p, CompressionSession::OutputCallback cb, int* status) {
        return CompressionSession::createX264(
            p,
            [cb, left](int s, uint32_t flags, const platform::SampleBufferPtr& sample) {
                // fetch_sub returns the value before the decrement: 3, 2 and 1 are above zero and
                // fail, then the counter goes to 0 and below and each sample is forwarded
                // unchanged.
                if (left->fetch_sub(1) > 0) {
                    cb(platform::kCompressionSessionErrorEncoderMalfunction, flags,
                       platform::SampleBuffer::createForEncodedData(sample->formatDescription(), {}, sample->timingInfo(), false));
                    return;
                }
                cb(s, flags, sample);
            },
            status);
    };
}

// An inner encoder that throws what it is told to.
struct ThrowingEncoder : RVEncoderProtocol {
    // Used as the name of the thrown exception, so each case picks which kind of exception the
    // facade sees.
    std::string name;
    // Counts calls even though every one throws, showing the facade kept pushing to this encoder.
    int pushes = 0;
    using RVEncoderProtocol::pushBuffer;
    void pushBuffer(const platform::PixelBufferPtr&, const RVMetaData&) override {
        ++pushes;
        throw platform::Exception(name, "thrown by the test");
    }
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>&) override {}
    // No delegate is kept: these tests only watch what the facade does with the exception.
    std::shared_ptr<RVEncoderDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<RVEncoderDelegate>) override {}
};

// True when the pointee's dynamic type is T or derives from it; a null pointer gives false.
template <class T>
bool is(const std::shared_ptr<RVEncoderProtocol>& e) {
    return std::dynamic_pointer_cast<T>(e) != nullptr;
}

}  // namespace

TEST(RVH264Encoder, ChoosesByEncoderType) {
    LogCapture log;
    // The last argument of configuration is the encoder type: 0 picks the asset-writer encoder, 1
    // the compression-session one, each logging its choice once.
    auto old = RVH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
    EXPECT_TRUE(is<RVOldH264Encoder>(old->encoder()));
    // take consumes the lines it counts, so each check sees only lines logged since the last one.
    EXPECT_EQ(log.take("use H264 encoder type: AVFoundation"), 1u);
    auto hw = RVH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1));
    EXPECT_TRUE(is<RVNewH264Encoder>(hw->encoder()));
    EXPECT_EQ(log.take("use H264 encoder type: VideoToolbox"), 1u);

    // Without a configuration there is no inner encoder and pushes go nowhere.
    auto none = RVH264Encoder::create(std::nullopt);
    EXPECT_FALSE(none->encoder());
    EXPECT_EQ(log.take("error:[H264Encoder] try to setup encoder before configuration is set"), 1u);
    // With no inner encoder these calls must simply return; the test passes if they do.
    none->pushBuffer(patternFrame(160, 96, 0), RVMetaData(0, 0));
    none->pushSEIMessage(RVSEIMessage("x", 1));
    none->teardown();
}

// In the background the asset-writer encoder serves: at once when the facade is made on the
// main thread, through a check queued on the main queue otherwise.
TEST(RVH264Encoder, BackgroundUsesTheAssetWriterEncoder) {
    // The application state is process-wide, so the test sets it back to active at its end for the
    // tests that follow.
    auto app = platform::Application::shared();
    app->enterBackground();
    auto config = configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1);
    std::shared_ptr<RVH264Encoder> onMain;
    // Made on the main thread, the facade checks the state at once, so the asset-writer encoder is
    // already in place on return.
    platform::DispatchQueue::main()->sync([&] { onMain = RVH264Encoder::create(config); });
    EXPECT_TRUE(is<RVOldH264Encoder>(onMain->encoder()));

    auto out = std::make_shared<CollectingOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    auto offMain = RVH264Encoder::create(config);
    offMain->setOutput(out);
    offMain->setEncoderDelegate(delegate);
    // Off the main thread the switch comes later from the main queue, hence the polling; output
    // and delegate set before it must reach the replacement.
    ASSERT_TRUE(testsupport::waitFor([&] { return is<RVOldH264Encoder>(offMain->encoder()); }));
    EXPECT_EQ(offMain->encoder()->delegate(), delegate) << "the replacement keeps the delegate";
    EXPECT_EQ(std::dynamic_pointer_cast<RVOldH264Encoder>(offMain->encoder())->outputObject(), out);

    // After teardown a late check changes nothing.
    app->becomeActive();
    auto tornDown = RVH264Encoder::create(config);
    tornDown->teardown();
    app->enterBackground();
    // The empty block is queued behind the check the facade queued when it was made, so on return
    // that check has had its turn; the unchanged encoder shows a torn-down facade ignores it.
    platform::DispatchQueue::main()->sync([] {});
    EXPECT_TRUE(is<RVNewH264Encoder>(tornDown->encoder()));
    app->becomeActive();
}

// Three unreadable samples: the next push makes the facade switch to the asset-writer
// encoder, which then gets the frames with the same output and delegate.
TEST(RVH264Encoder, FallsBackAfterRepeatedEncodeFailures) {
    LogCapture log;
    // Sessions made while this scope lives come from the failing factory.
    SessionFactoryScope fake(failingFirstSamples(3));
    auto facade = RVH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1));
    auto out = std::make_shared<CollectingOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    facade->setOutput(out);
    facade->setEncoderDelegate(delegate);
    const auto hardware = std::dynamic_pointer_cast<RVNewH264Encoder>(facade->encoder());
    ASSERT_TRUE(hardware);

    // Declared outside the loops so frame indices and the 40 ms timestamps keep rising across the
    // switch.
    int i = 0;
    for (; i < 3; ++i) {
        facade->pushBuffer(patternFrame(160, 96, i), RVMetaData(i * 40, i * 40));
        // Completing the frames delivers each callback before the next push, so all three failures
        // are counted by then.
        hardware->compressionSession()->completeFrames();
    }
    EXPECT_EQ(hardware->encodeErrCount(), 3u);
    EXPECT_EQ(out->pictureCount(), 0u);
    EXPECT_TRUE(facade->encoder() == hardware);
    facade->pushBuffer(patternFrame(160, 96, i), RVMetaData(i * 40, i * 40));  // throws inside, falls back
    ++i;
    // The fourth push finds the count at three; the facade catches what the inner encoder throws,
    // logs once and replaces it.
    EXPECT_EQ(log.take("error:[H264Encoder] will fallback to old encoder"), 1u);
    auto fallback = std::dynamic_pointer_cast<RVOldH264Encoder>(facade->encoder());
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(hardware->compressionSession()) << "the replaced encoder is torn down";
    EXPECT_EQ(fallback->outputObject(), out);
    EXPECT_EQ(fallback->delegate(), delegate);
    EXPECT_EQ(facade->output(), out);

    const size_t before = out->pictureCount();
    // Pictures from the asset-writer encoder arrive later, so pushing goes on, at most 200 times,
    // until three more are out, waiting whenever endingSource is set.
    for (int n = 0; n < 200 && out->pictureCount() < before + 3; ++n, ++i) {
        facade->pushBuffer(patternFrame(160, 96, i), RVMetaData(i * 40, i * 40));
        if (fallback->endingSource()) testsupport::waitFor([&] { return !fallback->endingSource(); });
    }
    ASSERT_GE(out->pictureCount(), before + 3);
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // The delegate stores encoders as the RVEncoderProtocol base address, so the pointer is
    // converted to that base before comparing; a base pointer can differ from the derived one.
    EXPECT_EQ(delegate->encoders.back(), static_cast<const void*>(static_cast<RVEncoderProtocol*>(fallback.get())));
}

TEST(RVH264Encoder, FallsBackWhenTheSessionCannotBeSetUp) {
    LogCapture log;
    // The factory sets the status and returns no session, so the compression-session encoder
    // cannot be made; the facade logs that exception as "exception:name: reason" and uses the
    // asset-writer encoder instead.
    SessionFactoryScope refuse([](const CompressionSession::Parameters&, CompressionSession::OutputCallback, int* status) {
        *status = platform::kCompressionSessionErrorCouldNotFindEncoder;
        return platform::CompressionSessionPtr();
    });
    auto facade = RVH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1));
    EXPECT_TRUE(is<RVOldH264Encoder>(facade->encoder()));
    EXPECT_EQ(log.take("exception:rova.error.encoder.h264.vt.init: failed to setup VTCompressionSession"), 1u);
}

// Other exceptions from the inner encoder are logged; the stream goes on with it.
TEST(RVH264Encoder, OtherExceptionsAreLoggedOnly) {
    LogCapture log;
    auto facade = RVH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
    // One generic name and the name the compression-session encoder throws on repeated failures:
    // with an encoder of another type neither leads to a fallback.
    for (const char* name : {"NSInternalInconsistencyException", kRVH264VTEncoderErrorEncode}) {
        auto thrower = std::make_shared<ThrowingEncoder>();
        thrower->name = name;
        facade->setEncoder(thrower);
        facade->pushBuffer(patternFrame(160, 96, 0), RVMetaData(0, 0));
        facade->pushBuffer(patternFrame(160, 96, 1), RVMetaData(40, 40));
        EXPECT_EQ(facade->encoder(), thrower) << name << ": only the compression-session encoder falls back";
        EXPECT_EQ(thrower->pushes, 2);
        // Each of the two pushes throws and is logged once; take consumed the lines, so the count
        // starts again for the second name.
        EXPECT_EQ(log.take("error:[H264Encoder] exception happened"), 2u);
    }
}

// A reload that changes the encoder type switches the inner encoder, keeping output and
// delegate; any other change goes to the inner encoder.
TEST(RVH264Encoder, ReloadSwitchesOrReconfigures) {
    LogCapture log;
    auto config = configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0);
    auto facade = RVH264Encoder::create(config);
    auto out = std::make_shared<CollectingOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    facade->setOutput(out);
    facade->setEncoderDelegate(delegate);
    const auto old = facade->encoder();

    // Only the type differs, so the facade builds a new inner encoder of type 1 and hands it the
    // same output and delegate.
    auto hw = config;
    hw.setVideoEncoderType(1);
    facade->reloadVideoStreamingConfiguration(hw);
    EXPECT_EQ(log.take("switch H.264 encoder to type: 1"), 1u);
    auto inner = std::dynamic_pointer_cast<RVNewH264Encoder>(facade->encoder());
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->delegate(), delegate);
    EXPECT_EQ(inner->outputObject(), out);

    // A bitrate change keeps the same inner encoder, which takes the new configuration; the facade
    // reports it too.
    auto lower = hw;
    lower.setAverageVideoBitRate(100000);
    facade->reloadVideoStreamingConfiguration(lower);
    EXPECT_EQ(facade->encoder(), inner);
    EXPECT_EQ(inner->videoStreamingConfiguration(), lower);
    EXPECT_EQ(facade->videoStreamingConfiguration(), lower);
}
