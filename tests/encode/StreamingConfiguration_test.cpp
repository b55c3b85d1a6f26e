#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "LogCapture.h"
#include <tidecast/encode/RVAudioStreamingConfiguration.h>
#include <tidecast/encode/RVMetaData.h>
#include <tidecast/encode/RVStreamStatus.h>
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/runtime/Error.h>
#include "report/RVQosCollector.h"

namespace {

using Video = RVVideoStreamingConfiguration;
using Audio = RVAudioStreamingConfiguration;

struct Thrown {
    std::string name;
    std::string reason;
};

template <typename F>
std::optional<Thrown> thrownBy(F&& f) {
    try {
        f();
    } catch (const platform::Exception& e) {
        return Thrown{e.name(), e.reason()};
    }
    return std::nullopt;
}

}  // namespace

TEST(VideoStreamingConfiguration, PresetsFollowTheTableAndAreBaseline31) {
    struct Row {
        const char* key;
        double w, h;
        uint64_t bitrate;
    } rows[] = {
        {kRVVideoStreamingQualityLow1, 272, 480, 131072},     {kRVVideoStreamingQualityLow2, 272, 480, 262144},
        {kRVVideoStreamingQualityLow3, 272, 480, 524288},     {kRVVideoStreamingQualityMedium1, 368, 640, 524288},
        {kRVVideoStreamingQualityMedium2, 368, 640, 786432},  {kRVVideoStreamingQualityMedium3, 368, 640, 1048576},
        {kRVVideoStreamingQualityHigh1, 720, 1280, 1048576},  {kRVVideoStreamingQualityHigh2, 720, 1280, 1310720},
        {kRVVideoStreamingQualityHigh3, 720, 1280, 1572864},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        // Keys compare by text, not by the constant's address.
        const auto c = Video::configurationWithVideoQuality(std::string(r.key));
        EXPECT_EQ(c.videoSize(), (RVSize{r.w, r.h}));
        EXPECT_EQ(c.averageVideoBitRate(), r.bitrate);
        EXPECT_EQ(c.expectedSourceVideoFrameRate(), 24u);
        EXPECT_EQ(c.videoMaxKeyframeInterval(), 72u);
        EXPECT_EQ(c.videoProfileLevel(), AVVideoProfileLevelH264Baseline31);
        EXPECT_EQ(c.videoEncoderType(), 0u);
    }
    EXPECT_EQ(Video::defaultConfiguration(), Video::configurationWithVideoQuality(kRVVideoStreamingQualityMedium2));
}

TEST(VideoStreamingConfiguration, UnknownQualityKeyIsRejected) {
    for (const char* key : {"rova.video.streaming.quality.ultra", "", kRVAudioStreamingQualityHigh1}) {
        auto t = thrownBy([&] { Video::configurationWithVideoQuality(key); });
        ASSERT_TRUE(t) << key;
        EXPECT_EQ(t->name, "NSInvalidArgumentException");
        EXPECT_NE(t->reason.find(key), std::string::npos) << t->reason;
    }
}

TEST(VideoStreamingConfiguration, ValidationChecksInOrderWithExactReasons) {
    const std::string keyframe = "Video max keyframe interval can not be smaller than video frame rate";
    struct Row {
        const char* level;
        double w, h;
        uint64_t fps, keyint, bitrate;
        const char* name;  // null: valid
        std::string reason;
    } rows[] = {
        {AVVideoProfileLevelH264Baseline31, 1280, 720, 24, 72, 1000000, nullptr, ""},
        {AVVideoProfileLevelH264Baseline31, 720, 1280, 24, 72, 1000000, nullptr, ""},
        {AVVideoProfileLevelH264Baseline31, 1280, 736, 24, 72, 1000000, "NSRangeException",
         "Range(1280, 736) out of current profile level's max value(1280, 720)"},
        {AVVideoProfileLevelH264Baseline31, 368, 640, 24, 23, 1000000, "NSInvalidArgumentException", keyframe},
        // Keyframe interval is checked before the frame rate.
        {AVVideoProfileLevelH264Baseline31, 368, 640, 60, 30, 1000000, "NSInvalidArgumentException", keyframe},
        {AVVideoProfileLevelH264Baseline31, 368, 640, 60, 120, 1000000, "NSInvalidArgumentException",
         "Video frame rate(60) can not be larger than current profile level's max value(30)"},
        {AVVideoProfileLevelH264Baseline31, 368, 640, 30, 30, 14680064, nullptr, ""},
        // Bitrate is checked before the frame rate.
        {AVVideoProfileLevelH264Baseline31, 368, 640, 60, 120, 14680065, "NSInvalidArgumentException",
         "Video bitrate(14680065) can not be larger than current profile level's max value(14680064)"},
        {AVVideoProfileLevelH264Baseline30, 720, 480, 30, 30, 10485760, nullptr, ""},
        {AVVideoProfileLevelH264Main32, 1280, 1024, 30, 30, 20971520, nullptr, ""},
        {AVVideoProfileLevelH264High40, 1920, 1072, 30, 30, 26214400, nullptr, ""},
        {AVVideoProfileLevelH264HighAutoLevel, 1920, 1088, 30, 30, 52428800, nullptr, ""},
        // 1080 rounds up to 1088, past High 4.0's short side.
        {AVVideoProfileLevelH264High40, 1920, 1080, 30, 30, 1, "NSRangeException",
         "Range(1920, 1088) out of current profile level's max value(1920, 1080)"},
        {"H264_Extended_9_9", 16, 16, 0, 0, 0, "NSRangeException",
         "Range(16, 16) out of current profile level's max value(0, 0)"},
        {"H264_Extended_9_9", 0, 0, 0, 0, 0, nullptr, ""},
        // Sizes that no encoder can use fail like oversized ones.
        {AVVideoProfileLevelH264Baseline31, -16, 640, 24, 72, 1000000, "NSRangeException", ""},
        {AVVideoProfileLevelH264Baseline31, std::nan(""), 640, 24, 72, 1000000, "NSRangeException", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.level) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        auto t = thrownBy([&] { Video({r.w, r.h}, r.fps, r.keyint, r.bitrate, r.level); });
        if (!r.name) {
            EXPECT_FALSE(t) << t->reason;
            continue;
        }
        ASSERT_TRUE(t);
        EXPECT_EQ(t->name, r.name);
        if (!r.reason.empty()) {
            EXPECT_EQ(t->reason, r.reason);
        }
    }
}

TEST(VideoStreamingConfiguration, InitialiserRoundsSetterDoesNotCopyDoes) {
    Video c({270, 478}, 24, 72, 500000, AVVideoProfileLevelH264Baseline31);
    EXPECT_EQ(c.videoSize(), (RVSize{272, 480}));
    c.setVideoSize({270, 478});
    EXPECT_EQ(c.videoSize(), (RVSize{270, 478}));
    EXPECT_EQ(c.copy().videoSize(), (RVSize{272, 480}));
    EXPECT_EQ(Video({272, 480}, 24, 72, 1, AVVideoProfileLevelH264Baseline31).videoSize(), (RVSize{272, 480}));
}

TEST(VideoStreamingConfiguration, SettersNeverValidateButCopyDoes) {
    auto c = Video::defaultConfiguration();
    c.setVideoFrameRate(60);  // keyframe interval 72 >= 60, but 60 > 30
    c.setVideoBitRate(99);
    EXPECT_EQ(c.expectedSourceVideoFrameRate(), 60u);
    EXPECT_EQ(c.averageVideoBitRate(), 99u);
    auto t = thrownBy([&] { c.copy(); });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reason, "Video frame rate(60) can not be larger than current profile level's max value(30)");
    EXPECT_THROW(c.validate(), platform::Exception);
    EXPECT_TRUE(Video::defaultConfiguration().validate());
}

TEST(VideoStreamingConfiguration, EqualityAndDescription) {
    const auto a = Video::defaultConfiguration();
    EXPECT_EQ(a, a.copy());
    auto b = a;
    b.setVideoEncoderType(1);
    EXPECT_FALSE(a == b);
    b = a;
    b.setVideoProfileLevel(AVVideoProfileLevelH264Main31);
    EXPECT_FALSE(a.isEqualToVideoStreamingConfiguration(b));

    EXPECT_EQ(a.description(),
              "video stream config:videosize(368.000000X640.000000):expectedSourceVideoFrameRate(24)"
              ":videoMaxKeyframeInterval(72):averageVideoBitRate(786432):videoProfileLevel(H264_Baseline_3_1)"
              ":videoEncoderType(AVFoundation)");
    b = a;
    b.setVideoEncoderType(1);
    EXPECT_NE(b.description().find(":videoEncoderType(VideoToolbox)"), std::string::npos);
    b.setVideoEncoderType(7);
    EXPECT_NE(b.description().find(":videoEncoderType(unspecified)"), std::string::npos);
}

TEST(AudioStreamingConfiguration, SampleRatesSnapWithAWarningOnlyWhenChanged) {
    struct Row {
        uint64_t in, out;
    } rows[] = {{0, 11025},     {11025, 11025}, {11026, 22050}, {16000, 22050}, {22050, 22050},
                {44100, 44100}, {44101, 48000}, {48000, 48000}, {96000, 48000}};
    LogCapture log;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(Audio::mostSimilarSupportedValueWithEncodedAudioSampleRate(r.in), r.out);
        EXPECT_EQ(log.take("converted"), 0u);  // the silent form
        Audio c(r.in, 1, 64000);
        EXPECT_EQ(c.encodedAudioSampleRate(), r.out);
        const std::string warning = "the encoded sample rate " + std::to_string(r.in) +
                                    "Hz is not supported, it's converted to " + std::to_string(r.out) + "Hz";
        EXPECT_EQ(log.take(warning), r.in == r.out ? 0u : 1u);
        c.setEncodedAudioSampleRate(r.in);
        EXPECT_EQ(c.encodedAudioSampleRate(), r.out);
        EXPECT_EQ(log.take(warning), r.in == r.out ? 0u : 1u);
    }
}

TEST(AudioStreamingConfiguration, QualityKeysAndDefaults) {
    EXPECT_EQ(Audio::audioBitRateFromeQuality(kRVAudioStreamingQualityHigh1), 64000);
    EXPECT_EQ(Audio::audioBitRateFromeQuality(kRVAudioStreamingQualityHigh2), 96000);
    EXPECT_EQ(Audio::audioBitRateFromeQuality(kRVAudioStreamingQualityHigh3), 128000);
    EXPECT_EQ(Audio::audioBitRateFromeQuality("anything"), 128000);

    Audio::setHardwareSampleRateProvider([] { return 16000.7; });
    auto c = Audio::defaultConfiguration();
    Audio::setHardwareSampleRateProvider(nullptr);
    EXPECT_EQ(c.encodedAudioSampleRate(), 22050u);
    EXPECT_EQ(c.encodedNumberOfChannels(), 1u);
    EXPECT_EQ(c.audioBitRate(), 96000);
    EXPECT_EQ(c.audioEncoderType(), 0u);
    EXPECT_EQ(c.inputAudioChannelDescriptions(), std::vector<std::string>{kRVAudioChannelDefault});

    Audio::setHardwareSampleRateProvider([] { return -1.0; });
    EXPECT_EQ(Audio::configurationWithAudioQuality(kRVAudioStreamingQualityHigh1).encodedAudioSampleRate(), 11025u);
    Audio::setHardwareSampleRateProvider(nullptr);
    EXPECT_EQ(Audio::defaultConfiguration().encodedAudioSampleRate(), 48000u);
}

TEST(AudioStreamingConfiguration, EqualityIgnoresIdOrderAndDescriptionListsIds) {
    Audio a(44100, 2, 1, 64000, {kRVAudioChannelApp, kRVAudioChannelMic});
    Audio b(44100, 2, 1, 64000, {kRVAudioChannelMic, kRVAudioChannelApp});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, a.copy());
    Audio c(44100, 2, 1, 64000, {kRVAudioChannelMic});
    EXPECT_FALSE(a == c);
    Audio d(44100, 2, 0, 64000, {kRVAudioChannelApp, kRVAudioChannelMic});
    EXPECT_FALSE(a == d);

    EXPECT_EQ(a.description(),
              "audio stream config:encodedAudioSampleRate(44100):encodedNumberOfChannels(2):audioBitRate(64000)"
              ":audioencoderType(fdk_AAC_LC):inputAudioChannelDescriptions(rova.streaming.audio.channel.app)"
              ":inputAudioChannelDescriptions(rova.streaming.audio.channel.mic)");
    EXPECT_NE(d.description().find(":audioencoderType(iOS_AAC)"), std::string::npos);
    d.setAudioEncoderType(2);
    EXPECT_NE(d.description().find(":audioencoderType(fdk_AAC_HE)"), std::string::npos);
    d.setAudioEncoderType(9);
    EXPECT_EQ(d.description().find(":audioencoderType("), std::string::npos);
}

TEST(AudioStreamingConfiguration, OnlyTheSetterWithThePlatformEncoderCountsHardEncode) {
    auto& qos = RVQosCollector::shareInstance();
    const int64_t before = qos.audioHardEncode();
    Audio a(48000, 1, 0, 64000, {kRVAudioChannelDefault});  // initialisers do not count
    EXPECT_EQ(qos.audioHardEncode(), before);
    a.setAudioEncoderType(1);
    EXPECT_EQ(qos.audioHardEncode(), before);
    a.setAudioEncoderType(0);
    a.setAudioEncoderType(0);
    EXPECT_EQ(qos.audioHardEncode(), before + 2);
}

TEST(MetaData, DtsNeverAbovePtsAndTimestampsTruncate) {
    EXPECT_EQ(RVMetaData::metaDataWithPts(100, 120).dts(), 100u);
    EXPECT_EQ(RVMetaData(1000, 967).dts(), 967u);
    struct Row {
        double in;
        uint64_t out;
    } rows[] = {{33.9, 33}, {0, 0}, {-5, 0}, {std::nan(""), 0}, {1e300, std::numeric_limits<uint64_t>::max()}};
    for (const auto& r : rows) {
        const auto m = RVMetaData::metaDataWithTimestamp(r.in);
        EXPECT_EQ(m.pts(), r.out) << r.in;
        EXPECT_EQ(m.dts(), r.out) << r.in;
    }
    RVMetaData m(10, 5);
    m.setDts(50);  // setters store unchanged
    EXPECT_EQ(m.dts(), 50u);
}

TEST(StreamStatus, DescriptionAndEquality) {
    const RVStreamStatus s(24.0, 43.0, 800000.0);
    EXPECT_EQ(s.description(),
              "\nStream Status:\n\tVideo FPS: 24.0\n\tAudio FPS: 43.0\n\tTotalBitrate: 800000.0 bps(100.0 KB/s)");
    EXPECT_EQ(s, RVStreamStatus(24.0, 43.0, 800000.0));
    EXPECT_FALSE(s == RVStreamStatus(24.0, 43.0, 1.0));
}
