// The compression-session encoder: session properties from the configuration, the centre
// crop, parameter sets once per session, the repeated-failure rule and set-up failures.
#include "encode/RVNewH264Encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Common/RVInstallEncoderCompositor.h"
#include "EncoderTestSupport.h"
#include "encode/RVEncoderCompositor.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/runtime/Error.h>

using namespace encodertest;
using platform::CompressionSession;

namespace {

int64_t intProperty(const platform::CompressionSessionPtr& s, const char* key) {
    const auto v = s->property(key);
    if (!v) return -1;
    if (const auto* i = std::get_if<int64_t>(&*v)) return *i;
    if (const auto* d = std::get_if<double>(&*v)) return static_cast<int64_t>(*d);
    return -2;
}

// The stream `out` collected is 368 x 640 (the configured size, whatever the pictures'
// shape) and carries `pictures` pictures.
void expectPortraitStream(const CollectingOutput& out, size_t pictures) {
    const auto tags = out.tags();
    ASSERT_FALSE(tags.empty());
    ASSERT_TRUE(tags[0].isSequenceHeader());
    const auto info = sequenceInfo(tags[0]);
    EXPECT_EQ(info.width, 368);
    EXPECT_EQ(info.height, 640);
    EXPECT_EQ(out.pictureCount(), pictures);
}

}  // namespace

TEST(RVNewH264Encoder, SessionPropertiesFollowTheConfiguration) {
    struct Case {
        uint64_t fps, interval;
        const char* level;
        int64_t durationSeconds;
        const char* entropy;  // nullptr: not set
    };
    const Case cases[] = {
        {24, 72, AVVideoProfileLevelH264Baseline31, 3, nullptr},
        {24, 30, AVVideoProfileLevelH264Main31, 1, "CABAC"},
        {30, 72, AVVideoProfileLevelH264HighAutoLevel, 2, "CABAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        auto encoder = RVNewH264Encoder::create(configuration(368, 640, c.fps, c.interval, 1000000, c.level, 1));
        auto s = encoder->compressionSession();
        ASSERT_TRUE(s);
        EXPECT_EQ(intProperty(s, platform::kCompressionPropertyMaxKeyFrameInterval), int64_t(c.interval));
        EXPECT_EQ(intProperty(s, platform::kCompressionPropertyMaxKeyFrameIntervalDuration), c.durationSeconds);
        EXPECT_EQ(intProperty(s, platform::kCompressionPropertyExpectedFrameRate), int64_t(c.fps));
        EXPECT_EQ(intProperty(s, platform::kCompressionPropertyAverageBitRate), 1000000);
        EXPECT_EQ(std::get<std::vector<int64_t>>(*s->property(platform::kCompressionPropertyDataRateLimits)),
                  (std::vector<int64_t>{187500, 1}));
        EXPECT_EQ(std::get<bool>(*s->property(platform::kCompressionPropertyRealTime)), true);
        EXPECT_EQ(std::get<bool>(*s->property(platform::kCompressionPropertyAllowFrameReordering)), false);
        EXPECT_EQ(std::get<std::string>(*s->property(platform::kCompressionPropertyProfileLevel)), c.level);
        const auto entropy = s->property(platform::kCompressionPropertyH264EntropyMode);
        if (c.entropy)
            EXPECT_EQ(std::get<std::string>(*entropy), c.entropy);
        else
            EXPECT_FALSE(entropy);
        EXPECT_FALSE(encoder->configSent());
        EXPECT_EQ(encoder->encodeErrCount(), 0u);

        // The bitrate changes on the running session.
        EXPECT_EQ(encoder->setExpectedBitrate(500000), 0);
        EXPECT_EQ(intProperty(s, platform::kCompressionPropertyAverageBitRate), 500000);
        EXPECT_EQ(std::get<std::vector<int64_t>>(*s->property(platform::kCompressionPropertyDataRateLimits)),
                  (std::vector<int64_t>{93750, 1}));
        encoder->teardown();
        EXPECT_FALSE(encoder->compressionSession());
        EXPECT_EQ(encoder->setExpectedBitrate(500000), 0) << "no session: nothing to do";
    }
}

// Frames of another aspect ratio are cropped to the configured one around their centre; the
// crop processor is kept while the source size stays the same.
TEST(RVNewH264Encoder, CentreCrop) {
    RVInstallEncoderCompositor();  // as the core session does
    auto encoder = RVNewH264Encoder::create(configuration(368, 640, 24, 72, 800000, AVVideoProfileLevelH264Baseline31, 1));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    struct Case {
        int w, h;
        platform::Rect crop;
    };
    const Case cases[] = {
        {1280, 720, {433, 0, 414, 720}},
        {720, 1280, {0, 13.913, 720, 1252.174}},
        {480, 640, {56, 0, 368, 640}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        encoder->pushBuffer(patternFrame(c.w, c.h, index), RVMetaData(index * 40, index * 40));
        ++index;
        const auto processor = encoder->pixelBufferProcessor();
        ASSERT_TRUE(processor);
        const auto descriptions = processor->videoCompositionDescriptions();
        ASSERT_EQ(descriptions.size(), 1u);
        const auto& d = *descriptions[0];
        EXPECT_NEAR(d.sourceRect().x, c.crop.x, 0.01);
        EXPECT_NEAR(d.sourceRect().y, c.crop.y, 0.01);
        EXPECT_NEAR(d.sourceRect().width, c.crop.width, 0.01);
        EXPECT_NEAR(d.sourceRect().height, c.crop.height, 0.01);
        EXPECT_EQ(d.destRect(), (platform::Rect{0, 0, 368, 640}));
        EXPECT_EQ(d.aspectMode(), 1);
        EXPECT_EQ(d.zOrder(), 0u);
        EXPECT_EQ(encoder->tempPixelBufferSize(), (RVSize{double(c.w), double(c.h)}));

        // The same size again reuses the processor.
        encoder->pushBuffer(patternFrame(c.w, c.h, index), RVMetaData(index * 40, index * 40));
        ++index;
        EXPECT_EQ(encoder->pixelBufferProcessor(), processor);
    }
    // The configured shape at another size is not cropped (the session scales it).
    const auto last = encoder->pixelBufferProcessor();
    encoder->pushBuffer(patternFrame(184, 320, index), RVMetaData(index * 40, index * 40));
    ++index;
    EXPECT_EQ(encoder->pixelBufferProcessor(), last);
    encoder->compressionSession()->completeFrames();
    expectPortraitStream(*out, size_t(index));
}

// Without a compositor from the capture pipeline, a picture of another shape goes to the
// compression session whole, which fills it into the configured size itself.
TEST(RVNewH264Encoder, WithoutACompositorThePictureGoesWhole) {
    RVSetEncoderCompositorMaker(nullptr);
    auto encoder = RVNewH264Encoder::create(configuration(368, 640, 24, 72, 800000, AVVideoProfileLevelH264Baseline31, 1));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    for (int i = 0; i < 3; ++i) encoder->pushBuffer(patternFrame(1280, 720, i), RVMetaData(i * 40, i * 40));
    EXPECT_FALSE(encoder->pixelBufferProcessor());
    encoder->compressionSession()->completeFrames();
    RVInstallEncoderCompositor();
    expectPortraitStream(*out, 3u);
}

// The parameter sets go out once, ahead of the first key picture, until the session is set
// up again by a reload; the delegate hears of every picture with its size.
TEST(RVNewH264Encoder, ParameterSetsOncePerSession) {
    auto config = configuration(320, 176, 24, 24, 600000, AVVideoProfileLevelH264Main31, 1);
    auto encoder = RVNewH264Encoder::create(config);
    auto out = std::make_shared<CollectingOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    encoder->setOutput(out);
    encoder->setDelegate(delegate);
    int i = 0;
    auto push = [&](int n) {
        for (int k = 0; k < n; ++k, ++i) encoder->pushBuffer(patternFrame(320, 176, i), RVMetaData(i * 1000 / 24, i * 1000 / 24));
        encoder->compressionSession()->completeFrames();
    };
    push(50);  // key frames at 0, 24, 48
    auto tags = out->tags();
    ASSERT_EQ(tags.size(), 51u);
    EXPECT_TRUE(tags[0].isSequenceHeader());
    EXPECT_TRUE(tags[1].isKeyPicture());
    EXPECT_EQ(tags[0].timestamp, tags[1].timestamp);
    size_t headers = 0, keys = 0;
    uint64_t pictureBytes = 0;
    for (const auto& t : tags) {
        headers += t.isSequenceHeader();
        keys += t.isKeyPicture();
        if (t.isPicture()) pictureBytes += t.body.size() - 5;
    }
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(keys, 3u);
    EXPECT_TRUE(encoder->configSent());
    EXPECT_EQ(delegate->frames.load(), 50u);
    EXPECT_EQ(delegate->bytes.load(), pictureBytes);
    {
        std::lock_guard<std::mutex> lock(delegate->mutex);
        EXPECT_EQ(delegate->encoders.front(), static_cast<const void*>(static_cast<RVEncoderProtocol*>(encoder.get())));
    }

    // An equal configuration changes nothing; another one sets the session up again.
    const auto session = encoder->compressionSession();
    encoder->reloadVideoStreamingConfiguration(config);
    EXPECT_EQ(encoder->compressionSession(), session);
    auto lower = config;
    lower.setAverageVideoBitRate(300000);
    encoder->reloadVideoStreamingConfiguration(lower);
    EXPECT_NE(encoder->compressionSession(), session);
    EXPECT_FALSE(encoder->configSent());
    push(2);
    tags = out->tags();
    ASSERT_EQ(tags.size(), 54u);
    EXPECT_TRUE(tags[51].isSequenceHeader());
    EXPECT_TRUE(tags[52].isKeyPicture());
    EXPECT_FALSE(tags[53].isKeyPicture());

    // An invalid configuration is refused by its validation and changes nothing.
    auto invalid = config;
    invalid.setAverageVideoBitRate(99000000);
    EXPECT_THROW(encoder->reloadVideoStreamingConfiguration(invalid), platform::Exception);
    EXPECT_EQ(encoder->videoStreamingConfiguration(), lower);
}

// setExpectedBitrate on the running session moves the output rate both ways; the stream
// keeps its one sequence header and decodes cleanly.
TEST(RVNewH264Encoder, BitrateChangesOnTheRunningSession) {
    constexpr int kFps = 24;
    // Key frames every 6 s: within the run, only a rate change could bring one.
    auto encoder = RVNewH264Encoder::create(configuration(320, 176, kFps, 6 * kFps, 200000, AVVideoProfileLevelH264Main31, 1));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    const auto session = encoder->compressionSession();
    int i = 0;
    auto pushTwoSeconds = [&] {
        for (int end = i + 2 * kFps; i < end; ++i) {
            const uint64_t ts = uint64_t(i) * 1000 / kFps;
            encoder->pushBuffer(patternFrame(320, 176, i), RVMetaData(ts, ts));
        }
        session->completeFrames();
    };
    pushTwoSeconds();
    ASSERT_EQ(encoder->setExpectedBitrate(1200000), 0);
    pushTwoSeconds();
    ASSERT_EQ(encoder->setExpectedBitrate(200000), 0);
    pushTwoSeconds();
    EXPECT_EQ(encoder->compressionSession(), session) << "the same session throughout";

    // Bytes per part (each starts where the one before left off, so loosely: x264 overshoots
    // at first and the content changes from part to part).
    const uint64_t low = out->pictureBytes(0, 2000), high = out->pictureBytes(2000, 4000),
                   lowAgain = out->pictureBytes(4000, 6000);
    EXPECT_GT(high, low * 3) << "raised: " << low << " -> " << high << " bytes";
    EXPECT_LT(lowAgain * 3, high) << "lowered: " << high << " -> " << lowAgain << " bytes";

    // Every frame came out, with the same parameter sets. An average above the one the
    // session was opened with starts with a key picture; a lower one needs none.
    const auto tags = out->tags();
    ASSERT_EQ(out->pictureCount(), size_t(i));
    size_t headers = 0;
    for (const auto& t : tags) {
        headers += t.isSequenceHeader();
        if (t.isPicture()) EXPECT_EQ(t.isKeyPicture(), t.timestamp == 0 || t.timestamp == 2000) << t.timestamp;
    }
    EXPECT_EQ(headers, 1u);
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    testsupport::TempDir dir("bitrate");
    writeFlv(dir.file("rate.flv"), tags);
    EXPECT_EQ(decodeErrors(dir.file("rate.flv")), "");
}

// Unreadable samples are counted; once there were three, the next push throws.
TEST(RVNewH264Encoder, ThreeUnreadableSamplesMakeThePushThrow) {
    LogCapture log;
    std::atomic<int> failuresLeft{3};
    SessionFactoryScope fake([&](const CompressionSession::Parameters& p, CompressionSession::OutputCallback cb, int* status) {
        // Every other sample comes back empty until three have failed: not consecutive.
        auto flip = std::make_shared<std::atomic<int>>(0);
        return CompressionSession::createX264(
            p,
            [cb, flip, &failuresLeft](int s, uint32_t flags, const platform::SampleBufferPtr& sample) {
                if ((flip->fetch_add(1) % 2) == 1 && failuresLeft.fetch_sub(1) > 0) {
                    cb(platform::kCompressionSessionErrorEncoderMalfunction, flags,
                       platform::SampleBuffer::createForEncodedData(sample->formatDescription(), {}, sample->timingInfo(), false));
                    return;
                }
                cb(s, flags, sample);
            },
            status);
    });
    auto encoder = RVNewH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    for (int i = 0; i < 6; ++i) encoder->pushBuffer(patternFrame(160, 96, i), RVMetaData(i * 40, i * 40));
    encoder->compressionSession()->completeFrames();
    EXPECT_EQ(encoder->encodeErrCount(), 3u);
    EXPECT_EQ(out->pictureCount(), 3u);
    EXPECT_EQ(log.take("error:video toolbox encoder error: -6661"), 3u);
    try {
        encoder->pushBuffer(patternFrame(160, 96, 6), RVMetaData(240, 240));
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), kRVH264VTEncoderErrorEncode);
        EXPECT_EQ(e.reason(), "failed to encode frame");
    }
    // A missing buffer is reported before the count is looked at.
    encoder->pushBuffer(platform::PixelBufferPtr(), RVMetaData(280, 280));
    EXPECT_EQ(log.take("error:pixel buffer is NULL"), 1u);
}

TEST(RVNewH264Encoder, SetUpFailuresThrow) {
    LogCapture log;
    {
        SessionFactoryScope refuse([](const CompressionSession::Parameters&, CompressionSession::OutputCallback, int* status) {
            *status = platform::kCompressionSessionErrorCouldNotFindEncoder;
            return platform::CompressionSessionPtr();
        });
        try {
            RVNewH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1));
            FAIL() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), kRVH264VTEncoderErrorInit);
            EXPECT_EQ(e.reason(), "failed to setup VTCompressionSession");
        }
        EXPECT_EQ(log.take("error:failed to setup VTCompressionSession. -12908"), 1u);
    }
    // A profile level the session does not know fails at that item: the item's own line, and
    // the set-up's line twice (once for the item, once for the whole).
    auto config = configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 1);
    config.setVideoProfileLevel("H264_Extended_AutoLevel");
    EXPECT_THROW(RVNewH264Encoder::create(config), platform::Exception);
    EXPECT_EQ(log.take("VTSessionSetProperty failed to set key: ProfileLevel with value: H264_Extended_AutoLevel"), 1u);
    EXPECT_THROW(RVNewH264Encoder::create(config), platform::Exception);
    EXPECT_EQ(log.take("error:failed to setup VTCompressionSession. -12900"), 2u);
}
