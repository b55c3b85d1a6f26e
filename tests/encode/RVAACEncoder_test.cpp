// The AAC encoders' shared rules and the software encoder: the factory, the config bytes,
// the zero-rate exception, the config going out once before the first frame, HE-AAC
// requests, and every pushed sample being encoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "AudioEncoderTestSupport.h"
#include "LogCapture.h"
#include "encode/RVFdkAACEncoder.h"
#include "encode/RViOSAACEncoder.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>

namespace {

// Builds a streaming configuration with one default channel entry; the type selects the encoder (0
// platform, 1 software AAC-LC, 2 software HE-AAC, as the factory test shows) and the bitrate
// defaults to 96000.
RVAudioStreamingConfiguration config(uint64_t rate, uint32_t channels, uint64_t type, int32_t bitrate = 96000) {
    return RVAudioStreamingConfiguration(rate, channels, type, bitrate, {kRVAudioChannelDefault});
}

}  // namespace

TEST(RVAACEncoder, FactoryByEncoderType) {
    // Type 0 is the only type that yields the platform encoder; types 1 and 2 both give the
    // software encoder and differ only in its mode.
    auto platformEncoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 2, 0));
    EXPECT_NE(dynamic_cast<RViOSAACEncoder*>(platformEncoder.get()), nullptr);
    auto lc = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 2, 1));
    ASSERT_NE(dynamic_cast<RVFdkAACEncoder*>(lc.get()), nullptr);
    EXPECT_EQ(static_cast<RVFdkAACEncoder&>(*lc).encoderMode(), RVFdkAACEncoder::kModeAACLC);
    auto he = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 2, 2));
    ASSERT_NE(dynamic_cast<RVFdkAACEncoder*>(he.get()), nullptr);
    EXPECT_EQ(static_cast<RVFdkAACEncoder&>(*he).encoderMode(), RVFdkAACEncoder::kModeHEAAC);
    // Any type past 2 gets no encoder at all, so callers of the factory must handle a null result.
    EXPECT_EQ(RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 2, 3)), nullptr);

    EXPECT_TRUE(lc->isDenoiseOn());
    EXPECT_FALSE(lc->isConfigurationSent());
    EXPECT_EQ(lc->destinationASBD().mFormatID, platform::kAudioFormatMPEG4AAC);
    EXPECT_EQ(lc->destinationASBD().mFramesPerPacket, 1024u);
    EXPECT_EQ(lc->destinationASBD().mChannelsPerFrame, 2u);
    EXPECT_EQ(lc->destinationASBD().mSampleRate, 48000);
    // No source format has been given yet, so the stored source description is still
    // default-constructed.
    EXPECT_EQ(lc->sourceASBD(), platform::AudioStreamBasicDescription{});
}

TEST(RVAACEncoder, ConfigBytesFollowTheEncodedFormat) {
    struct Case {
        uint64_t rate;
        uint32_t channels;
        std::vector<uint8_t> asc;
    };
    const Case cases[] = {{44100, 2, {0x12, 0x10}}, {11025, 1, {0x15, 0x08}}, {22050, 2, {0x13, 0x90}},
                          {48000, 1, {0x11, 0x88}}, {44100, 1, {0x12, 0x08}}, {48000, 2, {0x11, 0x90}}};
    for (const auto& c : cases) {
        for (uint64_t type : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, type " << type);
            auto e = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(c.rate, c.channels, type));
            // The source is given at the configured rate and channel count, so the config bytes
            // must not depend on which encoder class made them.
            e->reloadSourceASDB(platform::linearPCMDescription(double(c.rate), c.channels, 16));
            EXPECT_EQ(e->asc(), c.asc);
            EXPECT_EQ(e->announcedSampleRate(), c.rate);
            EXPECT_EQ(e->announcedChannels(), c.channels);
        }
    }
    // The index table of the config writer.
    auto e = RVFdkAACEncoder::create(config(48000, 2, 1), 0);
    // Writes the config straight from a rate index and channel count, bypassing the rate lookup,
    // so indices with no table case above can be checked.
    e->makeAscWithSampleRateIndex(11, 1);  // 8000 Hz
    EXPECT_EQ(e->asc(), (std::vector<uint8_t>{0x15, 0x88}));
    e->makeAscWithSampleRateIndex(15, 2);
    EXPECT_EQ(e->asc(), (std::vector<uint8_t>{0x17, 0x90}));
}

TEST(RVAACEncoder, ZeroSampleRateThrows) {
    LogCapture log;
    auto e = RVFdkAACEncoder::create(config(44100, 1, 1), 0);
    // Equal to the stored (all-zero) description: ignored, no exception.
    EXPECT_NO_THROW(e->reloadSourceASDB(platform::AudioStreamBasicDescription{}));
    EXPECT_EQ(log.take("zero sample rate"), 0u);

    auto zeroRate = platform::linearPCMDescription(0, 1, 16);
    auto nanRate = platform::linearPCMDescription(std::nan(""), 1, 16);
    auto negative = platform::linearPCMDescription(-44100, 1, 16);
    auto tiny = platform::linearPCMDescription(0.00001, 1, 16);
    for (const auto& d : {zeroRate, nanRate, negative, tiny}) {
        try {
            e->reloadSourceASDB(d);
            ADD_FAILURE() << "no exception for rate " << d.mSampleRate;
        } catch (const platform::Exception& ex) {
            EXPECT_EQ(ex.name(), "RVAACEncoderSamplerateZeroException");
            EXPECT_EQ(ex.reason(), "zero sample rate");
        }
        // Each rejected rate leaves the stored description as it was, so a later equality check
        // against it is unaffected.
        EXPECT_EQ(e->sourceASBD(), platform::AudioStreamBasicDescription{}) << "stored format changed";
    }
    // One error line per rejected description: zero, NaN, negative and the tiny positive rate all
    // count, four in total.
    EXPECT_EQ(log.take("error:[AAC Encoder] zero sample rate, should skip"), 4u);

    const auto good = platform::linearPCMDescription(44100, 1, 16);
    e->reloadSourceASDB(good);
    EXPECT_EQ(e->sourceASBD(), good);
    // Two bytes per sample follows from the 16-bit description just stored.
    EXPECT_EQ(e->sampleBytes(), 2u);
}

TEST(RVAACEncoder, ConfigGoesOutOnceJustBeforeTheFirstFrame) {
    for (uint64_t type : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        auto e = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 1, type));
        auto out = std::make_shared<CollectingOutput>();
        auto delegate = std::make_shared<RecordingAACDelegate>();
        e->setOutput(out);
        e->setDelegate(delegate);
        // Half a frame: the encoder is still collecting; nothing goes out, not even the config.
        pushPcm(*e, testsupport::makeTones(48000, 1, 512, {{440}}, 0.3), 48000, 1, 512, kRVAudioChannelDefault, 1000);
        EXPECT_TRUE(out->pushed.empty());
        EXPECT_FALSE(e->isConfigurationSent());
        // Continues the tone from sample 512 and stamps it 512 samples after 1000 ms, about
        // 1010.67 ms, so timing stays continuous across the two pushes.
        pushPcm(*e, testsupport::makeTones(48000, 1, 48000, {{440}}, 0.3, 512), 48000, 1, 480, kRVAudioChannelDefault,
                1000 + 512 / 48.0);
        const auto tags = audioTagsOf(*out);
        ASSERT_EQ(tags.configs.size(), 1u);
        EXPECT_EQ(tags.configs[0], (std::vector<uint8_t>{0x11, 0x88}));
        // The pushes hold 48512 frames in total, enough for about 47 frames of 1024, so more than
        // 40 must have come out.
        ASSERT_GT(tags.frameTimes.size(), 40u);
        // The config tag is marked by a zero in its second body byte, which tells it apart from
        // the frame tags that follow.
        EXPECT_EQ(out->pushed[0].body()[1], 0) << "the config comes first";
        EXPECT_EQ(tags.configTimes[0], tags.frameTimes[0]) << "with the first frame's time";
        EXPECT_TRUE(e->isConfigurationSent());
        // The delegate hears of every tag that reaches the output, in the same order.
        ASSERT_EQ(delegate->sizes.size(), out->pushed.size());
        EXPECT_EQ(delegate->sizes[0], 2u);
        // The first delegate size is the two config bytes; each later tag is two bytes longer than
        // the payload the delegate was told about.
        for (size_t i = 1; i < out->pushed.size(); ++i) EXPECT_EQ(delegate->sizes[i] + 2, out->pushed[i].tag->size);
    }
}

TEST(RVAACEncoder, HeAacRequestEncodesAacLcAndSaysSo) {
    LogCapture log;
    for (uint32_t channels : {1u, 2u}) {
        auto e = RVFdkAACEncoder::create(config(44100, channels, 2), RVFdkAACEncoder::kModeHEAAC);
        // The requested type depends on the channel count, yet the config bytes match the AAC-LC
        // table entries above for 44100 Hz.
        EXPECT_EQ(e->requestedObjectType(), channels == 1 ? 5u : 29u);
        EXPECT_EQ(e->asc(), (std::vector<uint8_t>{0x12, uint8_t(channels == 1 ? 0x08 : 0x10)}));
        // A re-set-up (here for the source's rate) does not warn again.
        e->reloadSourceASDB(platform::linearPCMDescription(48000, channels, 16));
        EXPECT_EQ(e->asc(), (std::vector<uint8_t>{0x11, uint8_t(channels == 1 ? 0x88 : 0x90)}));
        // Taking the count drains the log, so each loop pass sees exactly the one warning from its
        // own encoder, even after the reload.
        EXPECT_EQ(log.take("HE-AAC is not available, encoding AAC-LC instead"), 1u);
    }
    // Eight channels: the library is opened for eight, the channel mode is mono, and the
    // config says mono.
    auto eight = RVFdkAACEncoder::create(config(48000, 8, 1), 0);
    EXPECT_TRUE(eight->isEncoderOpen());
    EXPECT_EQ(eight->channels(), 8u);
    // The library holds eight channels, but the announced count and the config bytes are the 48
    // kHz mono ones from the table.
    EXPECT_EQ(eight->announcedChannels(), 1u);
    EXPECT_EQ(eight->asc(), (std::vector<uint8_t>{0x11, 0x88}));
}

TEST(RVAACEncoder, SoftwareEncoderEncodesWholeBuffersAndFollowsTheSource) {
    auto e = RVFdkAACEncoder::create(config(44100, 2, 1), 0);
    auto out = std::make_shared<CollectingOutput>();
    e->setOutput(out);
    // One 3 s buffer in one push: every frame of it comes out (less the encoder's delay),
    // stamped from the buffer's time on, 21.33 ms apart.
    const size_t frames = 3 * 48000;
    const auto pcm = testsupport::makeTones(48000, 1, frames, {{440}}, 0.3);
    const auto mono48k = platform::linearPCMDescription(48000, 1, 16);
    e->reloadSourceASDB(mono48k);
    // The configuration asked for 44100 Hz stereo; the source description alone moves the encoder
    // to 48000 Hz mono.
    EXPECT_EQ(e->encodedSampleRate(), 48000u) << "re-opened at the source's rate";
    EXPECT_EQ(e->channels(), 1u) << "and with the source's channels";
    auto copy = pcm;
    // The byte size is twice the sample count because the samples are 16-bit, and the buffer list
    // holds one channel.
    e->pushBuffer({1, uint32_t(copy.size() * 2), copy.data()}, mono48k, RVMetaData(5000, 5000), kRVAudioChannelDefault);
    const auto tags = audioTagsOf(*out);
    ASSERT_EQ(tags.configs.size(), 1u);
    EXPECT_EQ(tags.configs[0], (std::vector<uint8_t>{0x11, 0x88}));
    // 144000 frames make 140 whole 1024-frame blocks; one is held back by the encoder's delay,
    // leaving 139.
    ASSERT_EQ(tags.frameTimes.size(), frames / 1024 - 1);
    for (size_t i = 0; i < tags.frameTimes.size(); ++i)
        EXPECT_EQ(tags.frameTimes[i], 5000 + uint32_t(i * 1024 * 1000 / 48000)) << "frame " << i;
    for (uint8_t b : tags.headerBytes) EXPECT_EQ(b, 0xA2) << "AAC, 16-bit, mono, rate bits 0 (48 kHz)";

    // A later format change re-opens the library and announces the new config before the
    // next frame.
    const auto stereo44k = platform::linearPCMDescription(44100, 2, 16);
    e->reloadSourceASDB(stereo44k);
    auto more = testsupport::makeTones(44100, 2, 44100, {{440}, {1250}}, 0.3);
    e->pushBuffer({2, uint32_t(more.size() * 2), more.data()}, stereo44k, RVMetaData(9000, 9000), kRVAudioChannelDefault);
    const auto after = audioTagsOf(*out);
    ASSERT_EQ(after.configs.size(), 2u);
    EXPECT_EQ(after.configs[1], (std::vector<uint8_t>{0x12, 0x10}));
    // The second config carries the new buffer's time, 9000, rather than the time of the last
    // frame sent.
    EXPECT_EQ(after.configTimes[1], 9000u);
    EXPECT_EQ(after.headerBytes.back(), 0xAF);

    // Refused input: 32-bit samples are reported per buffer and nothing goes out.
    LogCapture log;
    const auto float44k = platform::linearPCMDescription(44100, 2, 32, true);
    e->reloadSourceASDB(float44k);
    std::vector<float> f(2048, 0.1f);
    const size_t before = out->pushed.size();
    e->pushBuffer({2, uint32_t(f.size() * 4), f.data()}, float44k, RVMetaData(9500, 9500), kRVAudioChannelDefault);
    // A refused buffer adds no tag, not even a config, and logs one failure per push.
    EXPECT_EQ(out->pushed.size(), before);
    EXPECT_EQ(log.take("error:FDK-AAC encode fail"), 1u);
}

TEST(RVAACEncoder, ReloadingTheConfiguration) {
    auto e = RVFdkAACEncoder::create(config(48000, 2, 1, 64000), 0);
    EXPECT_EQ(e->bitrate(), 64000u);
    e->reloadAudioStreamingConfiguration(config(48000, 2, 1, 64000));
    EXPECT_EQ(e->bitrate(), 64000u);
    // Only a changed bitrate is applied; it shows both in the encoder and in the stored
    // configuration.
    e->reloadAudioStreamingConfiguration(config(48000, 2, 1, 128000));
    EXPECT_EQ(e->bitrate(), 128000u);
    EXPECT_EQ(e->audioStreamingConfiguration().audioBitRate(), 128000);
    // A negative bitrate is not turned into a huge unsigned one: the library picks its own.
    e->reloadAudioStreamingConfiguration(config(48000, 2, 1, -5));
    EXPECT_EQ(e->bitrate(), 0u);
    EXPECT_TRUE(e->isEncoderOpen());
}

TEST(RVAACEncoder, SoftwareSetUpFailureIsLoggedAndEachPushReportsIt) {
    LogCapture log;
    auto e = RVFdkAACEncoder::create(config(44100, 2, 1), 0);
    auto out = std::make_shared<CollectingOutput>();
    e->setOutput(out);
    // A source rate AAC has no index for: the set-up stops at the sample rate.
    const auto odd = platform::linearPCMDescription(47000, 2, 16);
    e->reloadSourceASDB(odd);
    // The failed set-up is logged once at reload time; the encoder stays in place and each later
    // push fails on its own.
    EXPECT_EQ(log.take("Unable to set the sample rate : "), 1u);
    std::vector<int16_t> pcm(4096, 0);
    for (int i = 0; i < 2; ++i)
        e->pushBuffer({2, uint32_t(pcm.size() * 2), pcm.data()}, odd, RVMetaData(10, 10), kRVAudioChannelDefault);
    EXPECT_EQ(log.take("error:FDK-AAC encode fail"), 2u);
    // No config goes out either, since no frame was ever encoded.
    EXPECT_TRUE(out->pushed.empty());
}

TEST(RVAACEncoder, FormatChangesWhilePushingOnTheAudioQueue) {
    // The core session's pattern: the format is given on the pushing thread, the buffer is
    // encoded on the audio queue, and the output is swapped meanwhile. Every frame that
    // comes out is whole and the run ends cleanly (the sanitizer builds check the rest).
    for (uint64_t type : {0u, 1u}) {
        auto e = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(config(48000, 2, type));
        auto out = std::make_shared<CollectingOutput>();
        auto other = std::make_shared<CollectingOutput>();
        auto queue = platform::DispatchQueue::create("test.audio.queue");
        const auto formats = {platform::linearPCMDescription(48000, 2, 16), platform::linearPCMDescription(44100, 2, 16)};
        std::atomic<int> pushed{0};
        for (int i = 0; i < 200; ++i) {
            // Switches format every 50 pushes: pushes 0-49 and 100-149 are 48000 Hz, 50-99 and
            // 150-199 are 44100 Hz.
            const auto& asbd = *(formats.begin() + (i / 50) % 2);
            e->reloadSourceASDB(asbd);
            auto pcm = std::make_shared<std::vector<int16_t>>(
                testsupport::makeTones(int(asbd.mSampleRate), 2, 480, {{440}, {880}}, 0.2, size_t(i) * 480));
            // The encoder and samples are captured by shared pointer so they outlive the loop
            // pass; the counter is captured by reference and is only valid because of the wait
            // below.
            queue->async([e, pcm, asbd, i, &pushed] {
                e->pushBuffer({2, uint32_t(pcm->size() * 2), pcm->data()}, asbd, RVMetaData(10 * i, 10 * i),
                              kRVAudioChannelDefault);
                ++pushed;
            });
            // The output is first set after push 0 was already queued, and swapped after push 100,
            // so frames can land in either collector or, early on, in neither.
            if (i == 100) e->setOutput(other);
            if (i == 0) e->setOutput(out);
        }
        // An empty synchronous task is used to wait until every queued push has run before the
        // counter and collectors are read.
        queue->sync([] {});
        EXPECT_EQ(pushed.load(), 200);
        for (const auto* o : {out.get(), other.get()})
            for (const auto& p : o->pushed) ASSERT_GE(p.tag->size, 3u);
        // At least one of the two outputs must have received something.
        EXPECT_FALSE(out->pushed.empty() && other->pushed.empty());
    }
}
