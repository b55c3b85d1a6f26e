// Both encoders end to end: a moving pattern pushed through the facade into the H.264
// packetizer and a test FLV file that ffprobe and ffmpeg must read back cleanly with the
// configured size, profile, level and stated colour, key frames within the interval, the sequence header
// once before the first IDR, and SEI text on the pictures that should carry it. A bitrate
// change must show in the output rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Common/RVInstallEncoderCompositor.h"
#include "EncoderTestSupport.h"
#include "TestSupport.h"
#include "encode/RVH264Encoder.h"
#include "encode/RVH264Packetizer.h"
#include "encode/RVNewH264Encoder.h"
#include "encode/RVOldH264Encoder.h"
#include <tidecast/encode/RVVideoProfileLevels.h>

using namespace encodertest;

namespace {

struct Case {
    uint64_t encoderType;
    const char* profileLevel;
    const char* ffprobeProfile;
};

std::string caseName(const Case& c) {
    std::string level = c.profileLevel;
    level.erase(std::remove(level.begin(), level.end(), '_'), level.end());
    return (c.encoderType ? "Session" : "AssetWriter") + level;
}
void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

// Pushes frames i in [from, to) at `fps`, waiting for the asset-writer encoder's parameter
// set extraction when it runs, so no frame is dropped on the way.
void pushFrames(RVH264Encoder& facade, int width, int height, int fps, int from, int to) {
    for (int i = from; i < to; ++i) {
        const uint64_t ts = uint64_t(i) * 1000 / fps;
        facade.pushBuffer(patternFrame(width, height, i), RVMetaData(ts, ts));
        if (auto old = std::dynamic_pointer_cast<RVOldH264Encoder>(facade.encoder()); old && old->endingSource())
            testsupport::waitFor([&] { return !old->endingSource(); });
    }
}

void drain(RVH264Encoder& facade) {
    if (auto hw = std::dynamic_pointer_cast<RVNewH264Encoder>(facade.encoder()); hw && hw->compressionSession())
        hw->compressionSession()->completeFrames();
}

// True when the picture holds an SEI NAL unit with the test UUID and `text`.
bool carries(const Tag& tag, const std::string& text) {
    for (const auto& n : nalUnits(tag.accessUnit())) {
        if (n.type != 6) continue;
        const uint8_t* p = tag.accessUnit().data() + n.offset;
        const std::string payload(reinterpret_cast<const char*>(p), n.size);
        if (payload.find(std::string(reinterpret_cast<const char*>(RVH264Packetizer::kSEIUserDataUUID), 16) + text) !=
            std::string::npos)
            return true;
    }
    return false;
}

class H264Encoders : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (scripts/setup.sh installs them)";
    }
    testsupport::TempDir dir{"h264-encoders"};
};

}  // namespace

TEST_P(H264Encoders, StreamDecodesCleanly) {
    constexpr int kFps = 24, kInterval = 24, kFrames = 60;  // 2.5 s
    const Case c = GetParam();
    auto facade = RVH264Encoder::create(configuration(640, 360, kFps, kInterval, 800000, c.profileLevel, c.encoderType));
    auto out = std::make_shared<CollectingOutput>();
    facade->setOutput(out);
    const std::string caption = "tidecast caption \xE2\x9C\x93";
    facade->pushSEIMessage(RVSEIMessage(caption, 2, 1000));
    pushFrames(*facade, 640, 360, kFps, 0, kFrames);
    drain(*facade);
    const auto tags = out->tags();
    ASSERT_GT(out->pictureCount(), size_t(kFrames / 2));

    // The sequence header once, first, ahead of the first (IDR) picture; no parameter sets in
    // the pictures; the SEI text on the first two pictures at or after 1000 ms only.
    ASSERT_TRUE(tags[0].isSequenceHeader());
    ASSERT_TRUE(tags[1].isKeyPicture());
    int carried = 0;
    for (size_t i = 1; i < tags.size(); ++i) {
        ASSERT_FALSE(tags[i].isSequenceHeader()) << i;
        for (const auto& n : nalUnits(tags[i].accessUnit())) EXPECT_TRUE(n.type != 7 && n.type != 8) << i;
        const bool has = carries(tags[i], caption);
        if (has) {
            EXPECT_GE(tags[i].timestamp, 1000u);
            ++carried;
        } else if (tags[i].timestamp >= 1000 && carried < 2) {
            ADD_FAILURE() << "picture at " << tags[i].timestamp << " should carry the caption";
        }
    }
    EXPECT_EQ(carried, 2);
    const auto info = sequenceInfo(tags[0]);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 368) << "the configuration rounds 360 up to a multiple of 16";

    const std::string path = dir.file("stream.flv");
    writeFlv(path, tags);
    EXPECT_EQ(decodeErrors(path), "");
    const auto streams =
        probe(path, "stream=codec_name,profile,level,width,height,color_space,color_range,color_primaries,color_transfer");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("profile"), c.ffprobeProfile);
    EXPECT_EQ(streams[0].at("level"), "31");
    EXPECT_EQ(streams[0].at("width"), "640");
    EXPECT_EQ(streams[0].at("height"), "368");
    // The SPS says what the pictures are (BT.601 limited-range YCbCr of sRGB pictures), so
    // that a player does not guess (most guess BT.709 for HD).
    EXPECT_EQ(streams[0].at("color_space"), "smpte170m");
    EXPECT_EQ(streams[0].at("color_range"), "tv");
    EXPECT_EQ(streams[0].at("color_primaries"), "bt709");
    EXPECT_EQ(streams[0].at("color_transfer"), "bt709");

    std::vector<long> keyTimes;
    for (const auto& p : probe(path, "packet=pts,flags", "v"))
        if (p.at("flags").starts_with("K")) keyTimes.push_back(std::stol(p.at("pts")));
    ASSERT_GE(keyTimes.size(), 2u);
    EXPECT_EQ(keyTimes.front(), long(tags[1].timestamp));
    for (size_t k = 1; k < keyTimes.size(); ++k)
        EXPECT_LE(keyTimes[k] - keyTimes[k - 1], long(kInterval * 1000 / kFps + 1)) << "key frames within the interval";
    facade->teardown();
}

// A lower bitrate after a reload shows in the output rate (loosely: the encoders settle).
TEST_P(H264Encoders, BitrateChangeReachesTheEncoder) {
    constexpr int kFps = 24;
    const Case c = GetParam();
    // Frames of the configured size: no crop needed, the encoder alone is measured.
    auto config = configuration(640, 352, kFps, 24, 1600000, c.profileLevel, c.encoderType);
    auto facade = RVH264Encoder::create(config);
    auto out = std::make_shared<CollectingOutput>();
    facade->setOutput(out);
    pushFrames(*facade, 640, 352, kFps, 0, 3 * kFps);
    drain(*facade);
    auto lower = config;
    lower.setAverageVideoBitRate(300000);
    facade->reloadVideoStreamingConfiguration(lower);
    pushFrames(*facade, 640, 352, kFps, 3 * kFps, 6 * kFps);
    drain(*facade);
    // Skip the first second of each part (start-up and the change itself).
    const uint64_t before = out->pictureBytes(1000, 3000);
    const uint64_t after = out->pictureBytes(4000, 6000);
    EXPECT_GT(before, 200000u) << "about 1.6 Mbit/s over 2 s";
    EXPECT_LT(after * 2, before) << "before " << before << " bytes, after " << after;
}

// What the core session's pushPixelBuffer promises: both encoders take the cameras' BGRA,
// NV12 and three-plane I420 pictures of the configured shape or of another one (cut around
// the centre), and give a stream of the configured size that decodes cleanly.
TEST(H264EncoderPictures, EveryFormatAtAnyShape) {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (scripts/setup.sh installs them)";
    RVInstallEncoderCompositor();  // the crop compositor, as the core session installs it
    testsupport::TempDir dir{"h264-formats"};
    constexpr int kFps = 24, kFrames = 24;
    const platform::OSType formats[] = {platform::kPixelFormat32BGRA, platform::kPixelFormat420YpCbCr8BiPlanarVideoRange,
                                        platform::kPixelFormat420YpCbCr8BiPlanarFullRange,
                                        platform::kPixelFormat420YpCbCr8Planar,
                                        platform::kPixelFormat420YpCbCr8PlanarFullRange};
    for (uint64_t type : {RVVideoStreamingConfiguration::kEncoderTypeAssetWriter,
                          RVVideoStreamingConfiguration::kEncoderTypeCompressionSession}) {
        for (platform::OSType format : formats) {
            for (int width : {320, 400}) {  // the configured shape, and a wider one
                SCOPED_TRACE(testing::Message() << "encoder type " << type << ", '" << platform::fourCharString(format)
                                                << "' " << width << "x176");
                auto facade =
                    RVH264Encoder::create(configuration(320, 176, kFps, kFps, 400000, AVVideoProfileLevelH264Baseline31, type));
                auto out = std::make_shared<CollectingOutput>();
                facade->setOutput(out);
                for (int i = 0; i < kFrames; ++i) {
                    const uint64_t ts = uint64_t(i) * 1000 / kFps;
                    facade->pushBuffer(patternFrame(width, 176, i, format), RVMetaData(ts, ts));
                    if (auto old = std::dynamic_pointer_cast<RVOldH264Encoder>(facade->encoder()); old && old->endingSource())
                        testsupport::waitFor([&] { return !old->endingSource(); });
                }
                drain(*facade);
                const auto tags = out->tags();
                ASSERT_FALSE(tags.empty());
                ASSERT_TRUE(tags[0].isSequenceHeader());
                EXPECT_GE(out->pictureCount(), size_t(kFrames / 3));
                const auto info = sequenceInfo(tags[0]);
                EXPECT_EQ(info.width, 320);
                EXPECT_EQ(info.height, 176);
                const std::string path = dir.file("pictures.flv");
                writeFlv(path, tags);
                EXPECT_EQ(decodeErrors(path), "");
                facade->teardown();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, H264Encoders,
                         ::testing::Values(Case{1, AVVideoProfileLevelH264Baseline31, "Constrained Baseline"},
                                           Case{1, AVVideoProfileLevelH264Main31, "Main"},
                                           Case{0, AVVideoProfileLevelH264Baseline31, "Constrained Baseline"},
                                           Case{0, AVVideoProfileLevelH264Main31, "Main"}),
                         [](const auto& info) { return caseName(info.param); });
