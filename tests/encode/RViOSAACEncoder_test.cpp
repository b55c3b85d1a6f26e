// The platform AAC encoder: packet timestamps (RVMetadataGenerator), where a buffer is
// placed on the timeline, when a pass encodes, and the application and microphone channels.
#include <gtest/gtest.h>

#include "AudioEncoderTestSupport.h"
#include "LogCapture.h"
#include "encode/RViOSAACEncoder.h"

namespace {

RVAudioStreamingConfiguration config(std::vector<std::string> channels, uint64_t rate = 48000, uint32_t ch = 1) {
    return RVAudioStreamingConfiguration(rate, ch, 0, 96000, std::move(channels));
}

}  // namespace

TEST(RVMetadataGenerator, PacketTimestampTables) {
    struct Run {
        uint64_t pts, frames;
    };
    struct Case {
        const char* name;
        uint32_t rate;
        std::vector<Run> runs;
        std::vector<uint64_t> packetFrames;
        std::vector<uint64_t> expected;  // pts of each packet; ~0 for "nothing"
    };
    constexpr uint64_t kNone = ~uint64_t(0);
    const Case cases[] = {
        {"three runs", 48000, {{0, 512}, {10, 512}, {21, 1024}}, {1024, 1024, 1024}, {0, 21, kNone}},
        {"one long run", 48000, {{100, 2048}}, {1024, 1024, 1024}, {100, 121, kNone}},
        {"a run split across packets", 48000, {{0, 1536}, {40, 1024}}, {1024, 1024, 1024}, {0, 21, 50}},
        {"no drift inside a long run", 48000, {{0, 48000}}, std::vector<uint64_t>(46, 1024),
         [] {
             std::vector<uint64_t> v;
             for (uint64_t i = 0; i < 46; ++i) v.push_back(i * 1024 * 1000 / 48000);
             return v;
         }()},
        {"empty", 44100, {}, {1024}, {kNone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RVMetadataGenerator g(c.rate);
        for (const auto& r : c.runs) g.addMetadata(RVMetaData(r.pts, r.pts), r.frames);
        for (size_t i = 0; i < c.packetFrames.size(); ++i) {
            const auto t = g.generateMetadataForFrameCount(c.packetFrames[i]);
            if (c.expected[i] == kNone) {
                EXPECT_FALSE(t) << "packet " << i;
            } else {
                ASSERT_TRUE(t) << "packet " << i;
                EXPECT_EQ(t->pts(), c.expected[i]) << "packet " << i;
            }
        }
    }
    // The state after one packet of a 2048-frame run: it starts at 121 with 1024 frames; dts stays.
    RVMetadataGenerator g(48000);
    g.addPcmMetadata(RVPCMMetadata(RVMetaData(100, 90), 2048));
    const auto first = g.generateMetadataForFrameCount(1024);
    EXPECT_EQ(first->dts(), 90u);
    ASSERT_EQ(g.PCMMetadataList().size(), 1u);
    EXPECT_EQ(g.PCMMetadataList()[0].pts(), 121u);
    EXPECT_EQ(g.PCMMetadataList()[0].dts(), 90u);
    EXPECT_EQ(g.PCMMetadataList()[0].frameCount(), 1024u);
    g.dropNewestFrames(1000);
    EXPECT_EQ(g.queuedFrameCount(), 24u);
}

TEST(RViOSAACEncoder, BuffersArePlacedFromTheirStart) {
    struct Case {
        uint64_t stamp, placed;
    };
    for (const auto& c : {Case{1000, 978}, Case{10, 0}, Case{22, 0}}) {
        auto e = RViOSAACEncoder::create(config({kRVAudioChannelDefault}));
        e->setOutput(std::make_shared<CollectingOutput>());
        const auto asbd = platform::linearPCMDescription(48000, 1, 16);
        e->reloadSourceASDB(asbd);
        std::vector<int16_t> pcm(1024, 100);  // 2048 bytes, 21.33 ms
        e->pushBuffer({1, 2048, pcm.data()}, asbd, RVMetaData(c.stamp, c.stamp), kRVAudioChannelDefault);
        // The first chunk went to the encoder, which has no frame out yet: its time waits.
        const auto g = e->metadataGenerator();
        ASSERT_TRUE(g);
        ASSERT_EQ(g->PCMMetadataList().size(), 1u);
        EXPECT_EQ(g->PCMMetadataList()[0].pts(), c.placed) << "stamped " << c.stamp;
        EXPECT_EQ(g->PCMMetadataList()[0].frameCount(), 1024u);
    }
}

TEST(RViOSAACEncoder, DefaultChannelEncodesEveryPush) {
    auto e = RViOSAACEncoder::create(config({kRVAudioChannelDefault}));
    auto out = std::make_shared<CollectingOutput>();
    e->setOutput(out);
    EXPECT_FALSE(e->hasAudioConverter()) << "no converter before the source format is known";
    const auto asbd = platform::linearPCMDescription(48000, 1, 16);
    e->reloadSourceASDB(asbd);
    ASSERT_TRUE(e->hasAudioConverter());
    EXPECT_EQ(e->outputPacketMaxSize(), 768u);
    EXPECT_EQ(e->bytesPerFrame(), 2u);
    // 512-frame pushes: every second one completes a chunk, which goes to the converter.
    const auto pcm = testsupport::makeTones(48000, 1, 512 * 8, {{440}}, 0.3);
    for (int i = 0; i < 8; ++i) {
        std::vector<int16_t> piece(pcm.begin() + i * 512, pcm.begin() + (i + 1) * 512);
        e->pushBuffer({1, 1024, piece.data()}, asbd, RVMetaData::metaDataWithTimestamp((i + 1) * 512 / 48.0),
                      kRVAudioChannelDefault);
        EXPECT_EQ(e->queuedChunkCount(), i % 2 == 0 ? 1u : 0u) << "push " << i;
        EXPECT_TRUE(e->channelMetadataRecords().empty()) << "cleared by every pass";
    }
    // Four chunks in; the first frame comes out with the second chunk.
    const auto tags = audioTagsOf(*out);
    EXPECT_EQ(tags.frameTimes, (std::vector<uint32_t>{0, 21, 42}));
    // Two pushes in a row from one channel follow each other whatever their stamps say.
    std::vector<int16_t> a(256, 1), b(256, 2);
    e->pushBuffer({1, 512, a.data()}, asbd, RVMetaData(5000, 5000), kRVAudioChannelDefault);
    e->pushBuffer({1, 512, b.data()}, asbd, RVMetaData(100, 100), kRVAudioChannelDefault);
    EXPECT_EQ(e->queuedChunkCount(), 1u);
    EXPECT_EQ(e->lastInputChannelID(), kRVAudioChannelDefault);
}

TEST(RViOSAACEncoder, AppAndMicChannels) {
    const auto app = testsupport::makeTones(48000, 1, 48000, {{440}}, 0.3);
    const auto mic = testsupport::makeTones(48000, 1, 48000, {{1250}}, 0.3);

    // The application channel alone is encoded as it comes.
    {
        auto e = RViOSAACEncoder::create(config({kRVAudioChannelApp, kRVAudioChannelMic}));
        auto out = std::make_shared<CollectingOutput>();
        e->setOutput(out);
        pushPcm(*e, app, 48000, 1, 1024, kRVAudioChannelApp);
        EXPECT_EQ(audioTagsOf(*out).frameTimes.size(), 48000u / 1024 - 1);
    }
    // The microphone alone waits for the application channel, with a bounded queue.
    LogCapture log;
    auto e = RViOSAACEncoder::create(config({kRVAudioChannelApp, kRVAudioChannelMic}));
    auto out = std::make_shared<CollectingOutput>();
    e->setOutput(out);
    pushPcm(*e, mic, 48000, 1, 1024, kRVAudioChannelMic);
    pushPcm(*e, mic, 48000, 1, 1024, kRVAudioChannelMic, 1000);
    pushPcm(*e, mic, 48000, 1, 1024, kRVAudioChannelMic, 2000);
    EXPECT_TRUE(out->pushed.empty());
    const size_t limit = size_t(std::ceil(2.0 * 48000 / 1024));
    EXPECT_LE(e->queuedChunkCount(), limit);
    EXPECT_GE(e->queuedChunkCount(), limit - 1);
    EXPECT_EQ(log.take("no audio from channel(s) [rova.streaming.audio.channel.app]"), 1u);
    const auto records = e->channelMetadataRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LE(records.begin()->second.size(), 64u);
    // The queue kept the newest audio: its times run up to the last push's end.
    const auto generator = e->metadataGenerator();
    ASSERT_TRUE(generator);
    const auto runs = generator->PCMMetadataList();
    ASSERT_FALSE(runs.empty());
    EXPECT_NEAR(double(runs.front().pts()) + generator->queuedFrameCount() * 1000.0 / 48000, 3000.0, 25);
}

TEST(RViOSAACEncoder, OverlappingChannelsAreMixed) {
    // Application and microphone push the same 1 s, 1024 frames at a time, each stamped with
    // the end of its buffer, in either order: one frame comes out per 1024 frames of time
    // (not per buffer), and the frames carry both tones.
    for (bool appFirst : {true, false}) {
        SCOPED_TRACE(appFirst ? "application first" : "microphone first");
        auto e = RViOSAACEncoder::create(config({kRVAudioChannelApp, kRVAudioChannelMic}));
        auto out = std::make_shared<CollectingOutput>();
        e->setOutput(out);
        const auto asbd = platform::linearPCMDescription(48000, 1, 16);
        const auto app = testsupport::makeTones(48000, 1, 48 * 1024, {{440}}, 0.3);
        const auto mic = testsupport::makeTones(48000, 1, 48 * 1024, {{1250}}, 0.3);
        for (size_t i = 0; i < 48; ++i) {
            const RVMetaData stamp = RVMetaData::metaDataWithTimestamp(double((i + 1) * 1024) / 48.0);
            std::vector<int16_t> a(app.begin() + i * 1024, app.begin() + (i + 1) * 1024);
            std::vector<int16_t> m(mic.begin() + i * 1024, mic.begin() + (i + 1) * 1024);
            auto push = [&](std::vector<int16_t>& pcm, const char* channel) {
                e->reloadSourceASDB(asbd);
                e->pushBuffer({1, 2048, pcm.data()}, asbd, stamp, channel);
            };
            if (appFirst) {
                push(a, kRVAudioChannelApp);
                push(m, kRVAudioChannelMic);
            } else {
                push(m, kRVAudioChannelMic);
                push(a, kRVAudioChannelApp);
            }
        }
        const auto tags = audioTagsOf(*out);
        EXPECT_GE(tags.frameTimes.size(), 45u);
        EXPECT_LE(tags.frameTimes.size(), 47u) << "the channels share one timeline";
        for (size_t i = 1; i < tags.frameTimes.size(); ++i) {
            const uint32_t step = tags.frameTimes[i] - tags.frameTimes[i - 1];
            // The stamps are whole milliseconds, so a buffer's start may come out 1 ms early.
            EXPECT_TRUE(step >= 20 && step <= 23) << "frame " << i << " step " << step;
        }
        if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed (scripts/setup.sh installs it)";
        testsupport::TempDir dir("aac-mix");
        const auto path = dir.file("mixed.flv");
        writeAudioFlv(path, *out);
        const auto pcm = testsupport::decodeAudioWithFfmpeg(path);
        ASSERT_GE(pcm.size(), 4800u + 24000u);
        const auto x = testsupport::channelOf(std::span<const float>(pcm), 1, 0);
        const std::vector<double> window(x.begin() + 4800, x.begin() + 4800 + 24000);  // 0.5 s
        EXPECT_GT(testsupport::toneShare(window, 440, 48000), 0.3);
        EXPECT_GT(testsupport::toneShare(window, 1250, 48000), 0.3);
    }
}

TEST(RViOSAACEncoder, CheckStatusTexts) {
    LogCapture log;
    EXPECT_TRUE(RViOSAACEncoder::CheckStatus(0, "fine"));
    EXPECT_TRUE(RViOSAACEncoder::CheckStatus(100, "end of input"));
    EXPECT_FALSE(RViOSAACEncoder::CheckStatus(platform::kAudioConverterErr_FormatNotSupported, "error one"));
    const size_t first = log.take("error one: fmt?");
    EXPECT_EQ(first, 1u);
    EXPECT_FALSE(RViOSAACEncoder::CheckStatus(-50, "error two"));
    EXPECT_EQ(log.take("error two: -50"), 1u);
    EXPECT_FALSE(RViOSAACEncoder::GetAudioClassDescription()) << "the lookup by component type finds nothing";
    // A new encoder waits for its source format without an error; a set-up asked for before
    // any source format only logs.
    auto e = RViOSAACEncoder::create(config({kRVAudioChannelDefault}));
    EXPECT_EQ(log.take("error:[AAC Encoder] source ASBD not inited"), 0u);
    EXPECT_FALSE(e->hasAudioConverter());
    e->setupAudioConverter();
    EXPECT_EQ(log.take("error:[AAC Encoder] source ASBD not inited"), 1u);
    EXPECT_FALSE(e->hasAudioConverter());
}
