// Both AAC encoders end to end: 3 s of two tones pushed in 10 ms buffers, packed into FLV
// audio tags, written to a file that ffprobe reads as AAC-LC with the right rate and
// channels, one packet per 1024 frames with no gap or repeat, and that ffmpeg decodes back
// to the same tones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AudioEncoderTestSupport.h"
#include "encode/RVAACPacketizer.h"

namespace {

struct AacCase {
    uint64_t encoderType;
    int rate;         // of the PCM pushed
    int channels;     // of the PCM pushed
    int encodedRate;  // configured
    int encodedChannels;
};

std::string aacCaseName(const AacCase& c) {
    std::string n = "type" + std::to_string(c.encoderType) + "_" + std::to_string(c.rate) + "Hz_" +
                    std::to_string(c.channels) + "ch";
    if (c.encodedRate != c.rate || c.encodedChannels != c.channels)
        n += "_to_" + std::to_string(c.encodedRate) + "Hz_" + std::to_string(c.encodedChannels) + "ch";
    return n;
}
void PrintTo(const AacCase& c, std::ostream* os) { *os << aacCaseName(c); }

class AACEncoderFfprobe : public testing::TestWithParam<AacCase> {
protected:
    void SetUp() override {
        if (!testsupport::programExists("ffmpeg") || !testsupport::programExists("ffprobe"))
            GTEST_SKIP() << "ffmpeg/ffprobe not installed (scripts/setup.sh installs them)";
    }
    testsupport::TempDir dir{"aac-ffprobe"};
};

constexpr double kLeftTone = 440, kRightTone = 1250;

}  // namespace

TEST_P(AACEncoderFfprobe, EncodesTonesThatFfmpegDecodes) {
    const AacCase c = GetParam();
    RVAudioStreamingConfiguration configuration(uint64_t(c.encodedRate), uint32_t(c.encodedChannels), c.encoderType,
                                                128000, {kRVAudioChannelDefault});
    auto encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(configuration);
    ASSERT_TRUE(encoder);
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);

    // Mono carries both tones; stereo one per side.
    const size_t frames = size_t(c.rate) * 3;
    const auto freqs = c.channels == 1 ? std::vector<std::vector<double>>{{kLeftTone, kRightTone}}
                                       : std::vector<std::vector<double>>{{kLeftTone}, {kRightTone}};
    const auto pcm = testsupport::makeTones(c.rate, c.channels, frames, freqs, 0.25);
    pushPcm(*encoder, pcm, c.rate, c.channels, size_t(c.rate / 100), kRVAudioChannelDefault, 1000);

    // What the encoder really produces (the software encoder follows its source).
    const int rate = c.encoderType == 0 ? c.encodedRate : c.rate;
    const int channels = c.encoderType == 0 ? c.encodedChannels : c.channels;

    const auto tags = audioTagsOf(*out);
    ASSERT_EQ(tags.configs.size(), 1u);
    EXPECT_EQ(tags.configs[0], RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(
                                   RVAudioStreamingConfiguration(uint64_t(rate), uint32_t(channels), 1, 128000, {kRVAudioChannelDefault}))
                                   ->asc());
    for (uint8_t b : tags.headerBytes) EXPECT_EQ(b, RVAACPacketizer::soundFormatByte(uint32_t(channels), uint64_t(rate)));
    // One frame per 1024 encoded frames, less one for the encoder's delay (the resampler
    // holds a little more back).
    const size_t encodedFrames = frames * size_t(rate) / size_t(c.rate);
    const size_t expected = encodedFrames / 1024 - 1;
    if (rate == c.rate) {
        EXPECT_EQ(tags.frameTimes.size(), expected);
    } else {
        EXPECT_LE(tags.frameTimes.size(), expected);
        EXPECT_GE(tags.frameTimes.size(), expected - 3);
    }
    // Times step by 1024 frames of the encoded rate: no gap, no repeat.
    const double step = 1024 * 1000.0 / rate;
    for (size_t i = 1; i < tags.frameTimes.size(); ++i) {
        const double d = double(tags.frameTimes[i]) - double(tags.frameTimes[i - 1]);
        ASSERT_GE(d, std::floor(step)) << "frame " << i;
        ASSERT_LE(d, std::ceil(step)) << "frame " << i;
    }
    EXPECT_NEAR(double(tags.frameTimes.back() - tags.frameTimes.front()), step * double(tags.frameTimes.size() - 1), 1.5);

    const std::string path = dir.file("audio.flv");
    writeAudioFlv(path, *out);
    const auto probe = probeAudio(path);
    EXPECT_EQ(probe.at("codec_name"), "aac");
    EXPECT_EQ(probe.at("profile"), "LC");
    EXPECT_EQ(probe.at("sample_rate"), std::to_string(rate));
    EXPECT_EQ(probe.at("channels"), std::to_string(channels));
    EXPECT_EQ(probe.at("nb_read_packets"), std::to_string(tags.frameTimes.size()));

    std::string errors;
    const auto decoded = testsupport::decodeAudioWithFfmpeg(path, &errors);
    EXPECT_EQ(errors, "") << "the decoder complained";
    const size_t decodedFrames = decoded.size() / size_t(channels);
    EXPECT_NEAR(double(decodedFrames), double(tags.frameTimes.size() * 1024), 1024);
    // One second from the middle.
    ASSERT_GT(decodedFrames, size_t(rate) * 2);
    const std::span<const float> middle(decoded.data() + size_t(rate / 2) * size_t(channels), size_t(rate) * size_t(channels));
    auto share = [&](int channel, double f) {
        return testsupport::toneShare(testsupport::channelOf(middle, channels, channel), f, rate);
    };
    if (c.channels == 1 && channels == 1) {
        EXPECT_GT(share(0, kLeftTone), 0.4);
        EXPECT_GT(share(0, kRightTone), 0.4);
    } else if (c.channels == 1) {
        // Mono copied to both sides.
        for (int ch = 0; ch < channels; ++ch) {
            EXPECT_GT(share(ch, kLeftTone), 0.4);
            EXPECT_GT(share(ch, kRightTone), 0.4);
        }
    } else {
        EXPECT_GT(share(0, kLeftTone), 0.95);
        EXPECT_LT(share(0, kRightTone), 0.02);
        EXPECT_GT(share(1, kRightTone), 0.95);
        EXPECT_LT(share(1, kLeftTone), 0.02);
    }
}

// What the core session's pushAudioBuffer promises of the sample layouts: the default
// encoder converts signed 16- and 32-bit, 32- and 64-bit float and unsigned 8-bit samples,
// either byte order, into the same tone; the software encoder takes signed 16-bit only, and
// a layout nobody takes (24-bit packed) gives no frame rather than noise.
TEST(AACEncoderSampleLayouts, DocumentedLayoutsCarryTheTone) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed (scripts/setup.sh installs it)";
    testsupport::TempDir dir{"aac-layouts"};
    struct Layout {
        const char* name;
        uint64_t encoderType;
        uint32_t bits;
        bool isFloat;
        bool bigEndian;
        bool encoded;
    };
    const Layout layouts[] = {
        {"s16", 0, 16, false, false, true},        {"s16 big-endian", 0, 16, false, true, true},
        {"s32", 0, 32, false, false, true},        {"s32 big-endian", 0, 32, false, true, true},
        {"f32", 0, 32, true, false, true},         {"f64", 0, 64, true, false, true},
        {"u8", 0, 8, false, false, true},          {"s24 packed", 0, 24, false, false, false},
        {"software s16", 1, 16, false, false, true}, {"software f32", 1, 32, true, false, false},
    };
    constexpr int kRate = 48000;
    const size_t frames = kRate * 2;
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        auto asbd = platform::linearPCMDescription(kRate, 1, l.bits, l.isFloat);
        if (l.bits == 24) asbd.mBytesPerFrame = asbd.mBytesPerPacket = 3;
        if (l.bigEndian) asbd.mFormatFlags |= platform::kAudioFormatFlagIsBigEndian;
        if (l.bits == 8) asbd.mFormatFlags &= ~platform::kAudioFormatFlagIsSignedInteger;  // 8-bit PCM is unsigned
        const size_t width = l.bits / 8;
        // A 440 Hz tone at a quarter of full scale, in the layout.
        std::vector<uint8_t> bytes(frames * width);
        for (size_t i = 0; i < frames; ++i) {
            const double v = 0.25 * std::sin(2 * M_PI * kLeftTone * double(i) / kRate);
            uint8_t sample[8] = {};
            if (l.isFloat && l.bits == 32) {
                const float f = float(v);
                std::memcpy(sample, &f, 4);
            } else if (l.isFloat) {
                std::memcpy(sample, &v, 8);
            } else if (l.bits == 8) {
                sample[0] = uint8_t(128 + std::lround(v * 127));
            } else {
                const int64_t q = std::llround(v * double((int64_t(1) << (l.bits - 1)) - 1));
                std::memcpy(sample, &q, width);  // the low bytes of a little-endian integer
            }
            if (l.bigEndian) std::reverse(sample, sample + width);
            std::memcpy(bytes.data() + i * width, sample, width);
        }
        auto encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(
            RVAudioStreamingConfiguration(kRate, 1, l.encoderType, 96000, {kRVAudioChannelDefault}));
        auto out = std::make_shared<CollectingOutput>();
        encoder->setOutput(out);
        constexpr size_t kPush = 480;
        for (size_t at = 0; at < frames; at += kPush) {
            encoder->reloadSourceASDB(asbd);
            encoder->pushBuffer(platform::AudioBuffer{1, uint32_t(kPush * width), bytes.data() + at * width}, asbd,
                                RVMetaData::metaDataWithTimestamp(1000 + double(at + kPush) * 1000.0 / kRate),
                                kRVAudioChannelDefault);
        }
        const auto tags = audioTagsOf(*out);
        if (!l.encoded) {
            EXPECT_TRUE(tags.frameTimes.empty()) << tags.frameTimes.size() << " frames";
            continue;
        }
        ASSERT_GE(tags.frameTimes.size(), frames / 1024 - 2);
        const std::string path = dir.file("layout.flv");
        writeAudioFlv(path, *out);
        std::string errors;
        const auto decoded = testsupport::decodeAudioWithFfmpeg(path, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_GT(decoded.size(), size_t(kRate));
        const std::span<const float> middle(decoded.data() + kRate / 2, size_t(kRate) / 2);
        EXPECT_GT(testsupport::toneShare(testsupport::channelOf(middle, 1, 0), kLeftTone, kRate), 0.9);
    }
}

namespace {

// The phase of a tone of `f` Hz in x[from, from + n) (one channel), against a tone that
// starts at sample 0.
double tonePhase(std::span<const double> x, size_t from, size_t n, double f, double rate) {
    double c = 0, s = 0;
    for (size_t i = from; i < from + n; ++i) {
        c += x[i] * std::cos(2 * M_PI * f * double(i) / rate);
        s += x[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    return std::atan2(s, c);
}

}  // namespace

// PCM pushed as the core session pushes it changes format mid-stream, in 10 ms buffers whose
// changes fall inside a frame the encoder has begun. The default encoder goes on without
// losing a sample: its tones keep their phase across every change (a gap of n samples would
// turn the 440 Hz tone by n x 0.063 rad, the 1250 Hz one by n x 0.18 rad), through 16-bit,
// float and 48000 Hz PCM. The software encoder, which starts over with a new channel count,
// first sends the frame it had begun padded: every sample of the first part is decoded.
TEST(AACEncoderFormatChange, PCMOfTheFrameBegunBeforeTheChangeIsEncoded) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed (scripts/setup.sh installs it)";
    testsupport::TempDir dir{"aac-format-change"};
    constexpr int kRate = 44100;
    constexpr double kPart = 0.5;  // seconds in each format
    auto encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(
        RVAudioStreamingConfiguration(kRate, 2, 0, 128000, {kRVAudioChannelDefault}));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    const std::vector<platform::AudioStreamBasicDescription> formats = {
        platform::linearPCMDescription(kRate, 2, 16), platform::linearPCMDescription(kRate, 2, 32, true),
        platform::linearPCMDescription(48000, 2, 16), platform::linearPCMDescription(kRate, 2, 16)};
    double position = 0;  // seconds pushed
    for (const auto& asbd : formats) {
        const int rate = int(asbd.mSampleRate);
        const size_t first = size_t(std::llround(position * rate)), frames = size_t(kPart * rate);
        const auto pcm = testsupport::makeTones(rate, 2, frames, {{kLeftTone}, {kRightTone}}, 0.25, first);
        std::vector<uint8_t> bytes;
        if (asbd.mFormatFlags & platform::kAudioFormatFlagIsFloat) {
            for (const int16_t v : pcm) {
                const float f = float(v) / 32768.0f;
                const auto* b = reinterpret_cast<const uint8_t*>(&f);
                bytes.insert(bytes.end(), b, b + 4);
            }
        } else {
            const auto* b = reinterpret_cast<const uint8_t*>(pcm.data());
            bytes.assign(b, b + pcm.size() * 2);
        }
        const size_t perPush = size_t(rate / 100);
        for (size_t at = 0; at < frames; at += perPush) {
            const size_t n = std::min(perPush, frames - at);
            std::vector<uint8_t> copy(bytes.begin() + std::ptrdiff_t(at * asbd.mBytesPerFrame),
                                      bytes.begin() + std::ptrdiff_t((at + n) * asbd.mBytesPerFrame));
            encoder->reloadSourceASDB(asbd);
            encoder->pushBuffer(platform::AudioBuffer{2, uint32_t(copy.size()), copy.data()}, asbd,
                                RVMetaData::metaDataWithTimestamp(1000 + (position + double(at + n) / rate) * 1000.0),
                                kRVAudioChannelDefault);
        }
        position += double(frames) / rate;
    }
    const std::string path = dir.file("changes.flv");
    writeAudioFlv(path, *out);
    std::string errors;
    const auto decoded = testsupport::decodeAudioWithFfmpeg(path, &errors);
    EXPECT_EQ(errors, "");
    const auto left = testsupport::channelOf(decoded, 2, 0), right = testsupport::channelOf(decoded, 2, 1);
    // The decoder's output starts a constant delay (under 2048 samples) after the PCM:
    // windows from 70 ms before and after each change stay on their side of it.
    const auto near = size_t(0.07 * kRate), span = size_t(0.05 * kRate);
    ASSERT_GT(left.size(), size_t(kRate * 1.5) + near + span);
    for (int change = 1; change < 4; ++change) {
        const auto at = size_t(change * kPart * kRate);
        for (const auto& [x, f] : {std::pair{&left, kLeftTone}, std::pair{&right, kRightTone}}) {
            const double turned =
                std::remainder(tonePhase(*x, at + near, span, f, kRate) - tonePhase(*x, at - near - span, span, f, kRate),
                               2 * M_PI);
            EXPECT_LT(std::abs(turned), 0.1) << "the " << f << " Hz tone turned by " << turned << " rad at change " << change;
        }
    }

    // The software encoder: mono, then stereo at the same rate.
    auto software = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(
        RVAudioStreamingConfiguration(48000, 1, 1, 128000, {kRVAudioChannelDefault}));
    auto softwareOut = std::make_shared<CollectingOutput>();
    software->setOutput(softwareOut);
    constexpr size_t kMonoFrames = 24300;  // 23.7 frames of 1024
    const auto mono = testsupport::makeTones(48000, 1, kMonoFrames, {{kLeftTone}}, 0.25);
    pushPcm(*software, mono, 48000, 1, 480);
    const auto stereo = testsupport::makeTones(48000, 2, 4800, {{kLeftTone}, {kRightTone}}, 0.25, kMonoFrames);
    pushPcm(*software, stereo, 48000, 2, 480, kRVAudioChannelDefault, double(kMonoFrames) * 1000 / 48000);
    const auto tags = audioTagsOf(*softwareOut);
    ASSERT_EQ(tags.configs.size(), 2u);
    // The tags up to the second config: the mono part.
    const std::string monoPath = dir.file("mono-part.flv");
    testsupport::FlvFileWriter writer(monoPath, true, false);
    for (size_t i = 0; i < softwareOut->pushed.size(); ++i) {
        const auto& p = softwareOut->pushed[i];
        if (i > 0 && p.body().at(1) == 0) break;
        writer.writeTag(p.tag->type, p.tag->timestamp, p.body());
    }
    writer.close();
    const auto monoDecoded = testsupport::decodeAudioWithFfmpeg(monoPath, &errors);
    EXPECT_EQ(errors, "");
    // The encoder's delay (1024 samples) comes first, then every sample pushed.
    EXPECT_GE(monoDecoded.size(), kMonoFrames + 1024);
}

INSTANTIATE_TEST_SUITE_P(
    BothEncoders, AACEncoderFfprobe,
    testing::Values(AacCase{0, 44100, 1, 44100, 1}, AacCase{0, 44100, 2, 44100, 2}, AacCase{0, 48000, 1, 48000, 1},
                    AacCase{0, 48000, 2, 48000, 2}, AacCase{1, 44100, 1, 44100, 1}, AacCase{1, 44100, 2, 44100, 2},
                    AacCase{1, 48000, 1, 48000, 1}, AacCase{1, 48000, 2, 48000, 2},
                    // HE-AAC asked for: AAC-LC comes out, and says so.
                    AacCase{2, 48000, 2, 48000, 2}, AacCase{2, 44100, 1, 44100, 1},
                    // A source at another rate and channel count than configured.
                    AacCase{0, 44100, 1, 48000, 2}, AacCase{1, 44100, 1, 48000, 2}),
    [](const auto& info) { return aacCaseName(info.param); });
