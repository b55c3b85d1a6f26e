// The RTMP session against scripted loopback RTMP servers: start answers and states, the
// connected notification, onMetaData, per-track timestamps, the status period, what it feeds
// the collector and the report counters, stop and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "AudioSignals.h"
#include "LogCapture.h"
#include "encode/RVAACEncoder.h"
#include "encode/RVAACPacketizer.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/platform/media/AudioFormat.h>
#include "push/PushTestSupport.h"
#include "RTMPSessionTestSupport.h"
#include "SendingBufferTestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "report/RVDeviceInfo.h"
#include "report/RVStreamReportInfo.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_test_util.h"

using namespace rtmpsessiontest;
using pushtest::PublishServer;

namespace {

RVVideoStreamingConfiguration videoConfig(uint64_t keyframeInterval = 72, uint64_t fps = 24) {
    return RVVideoStreamingConfiguration(RVSize{640, 360}, fps, keyframeInterval, 800000, AVVideoProfileLevelH264BaselineAutoLevel);
}

RVAudioStreamingConfiguration audioConfig() { return RVAudioStreamingConfiguration::defaultConfiguration(); }

struct Fixture {
    std::shared_ptr<RecordingFeed> feed = std::make_shared<RecordingFeed>();
    std::shared_ptr<RVRTMPSession> session;
    std::shared_ptr<Events> events;

    explicit Fixture(std::optional<RVVideoStreamingConfiguration> video = videoConfig(),
                     std::optional<RVAudioStreamingConfiguration> audio = audioConfig()) {
        session = RVRTMPSession::create(std::move(video), std::move(audio), feed);
        events = std::make_shared<Events>(session);
        session->setDelegate(events);
    }
    int start(const std::string& text) {
        Answer answer;
        session->startWithPushURL(url(text), answer.callback());
        const int code = answer.wait();
        EXPECT_TRUE(answer.onSendQueue);
        return code;
    }
    // Waits until everything queued has been written.
    bool drained() {
        return testsupport::waitFor([&] { return session->sendingBuffer()->isEmpty() && !session->isSending(); });
    }
};

std::vector<testpeers::RtmpMessage> media(const PublishServer& server) {
    std::vector<testpeers::RtmpMessage> out;
    for (const auto& m : server.messages()) {
        if (m.type == 8 || m.type == 9 || m.type == 18) out.push_back(m);
    }
    return out;
}

// Tags of the kinds sbtest::tag makes, stamped as given, in order.
void pushKinds(Fixture& f, const std::vector<std::pair<char, uint32_t>>& tags) {
    for (const auto& [kind, ts] : tags) f.session->pushBuffer(sbtest::tag(kind, ts), {});
}

// "kind@stamp" of every audio and video message the server got, in order.
std::string sentKinds(const PublishServer& server) {
    std::string sent;
    for (const auto& m : media(server)) {
        if (m.type == 18) continue;
        const char kind = m.type == kFlvTagTypeAudio ? (m.body.at(1) == 0 ? 'A' : 'a')
                          : m.body.at(1) == 0        ? 'H'
                          : (static_cast<uint8_t>(m.body.at(0)) >> 4) == 1 ? 'I'
                                                     : 'P';
        sent += std::string(sent.empty() ? "" : " ") + kind + "@" + std::to_string(m.timestamp);
    }
    return sent;
}

std::string closedPortUrl() { return "rtmp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/live/s"; }

}  // namespace

TEST(RTMPSession, StartWithoutUrlAnswersOneAndStaysStopped) {
    Fixture f;
    Answer answer;
    f.session->startWithPushURL(std::nullopt, answer.callback());
    EXPECT_EQ(answer.wait(), 1);
    EXPECT_FALSE(f.session->isRunning());
    EXPECT_TRUE(f.events->list().empty());
}

TEST(RTMPSession, RefusedConnectionReportsTheErrorBeforeFeedbackFour) {
    Fixture f;
    std::atomic<bool> errorBeforeAnswer{false};
    Answer answer;
    f.session->startWithPushURL(url(closedPortUrl()), [&](int code) {
        errorBeforeAnswer = f.events->contains("error:" + std::to_string(ROVA_RTMP_ERROR_CONNECT_FAIL));
        answer.callback()(code);
    });
    EXPECT_EQ(answer.wait(), 4);
    EXPECT_TRUE(errorBeforeAnswer);
    EXPECT_FALSE(f.session->isRunning());
    EXPECT_EQ(f.events->list(),
              (std::vector<std::string>{"state:1", "error:" + std::to_string(ROVA_RTMP_ERROR_CONNECT_FAIL)}));
    ASSERT_NE(f.events->lastError(), nullptr);
    EXPECT_EQ(f.events->lastError()->domain, RVRTMPSessionErrorDomain);
    EXPECT_FALSE(f.events->lastError()->description.empty());
    EXPECT_TRUE(f.events->sendersOk());
    EXPECT_FALSE(f.session->connectionReport().has_value());  // the socket never connected
    // Nothing was started that a stop would have to end.
    EXPECT_TRUE(f.feed->lines().empty());

    // Over QUIC, with no QUIC server behind the port, the open fails the same way.
    f.events->clear();
    f.session->setDeterminedQuicEnable(true);
    f.session->setQuicPort(4433);
    EXPECT_EQ(f.start(closedPortUrl()), 4);
    ASSERT_EQ(f.events->list().size(), 2u);
    EXPECT_EQ(f.events->list()[1].rfind("error:", 0), 0u);
}

TEST(RTMPSession, ConnectsWritesOnMetaDataFirstAndStopsWithTheClosingStates) {
    PublishServer server;
    Fixture f;
    std::atomic<int> metadataNotes{0};
    auto note = platform::NotificationCenter::defaultCenter().addObserver(
        RVStreamSendMetadataNotification, f.session.get(), nullptr, [&](const platform::Notification&) { ++metadataNotes; });

    // A tag pushed before the start is released, not queued.
    f.session->pushBuffer(sbtest::tag('a', 5), {});
    EXPECT_EQ(f.session->sendingBuffer()->currentCount(), 0u);

    ASSERT_EQ(f.start(server.url()), 0);
    EXPECT_TRUE(f.session->isRunning());
    EXPECT_EQ(f.events->list(), (std::vector<std::string>{"state:1", "connected", "state:2"}));
    EXPECT_TRUE(f.events->sendersOk());
    EXPECT_EQ(metadataNotes.load(), 1);
    ASSERT_TRUE(f.session->connectionReport().has_value());
    EXPECT_FALSE(f.session->connectionReport()->ip().has_value());
    ASSERT_TRUE(f.session->pushURL().has_value());
    EXPECT_EQ(f.session->pushURL()->toString(), server.url());
    // onMetaData's body counts as sent (without the 24 bytes), then the collector starts.
    ASSERT_FALSE(f.feed->lines().empty());
    EXPECT_EQ(f.feed->lines()[0].rfind("sent:", 0), 0u);
    EXPECT_EQ(f.feed->without({"sent:"}), (std::vector<std::string>{"setSendingBuffer", "start"}));
    EXPECT_EQ(f.feed->buffer(), f.session->sendingBuffer());

    // A second start changes nothing.
    EXPECT_EQ(f.start(server.url()), 1);
    EXPECT_TRUE(f.session->isRunning());

    f.session->pushBuffer(sbtest::tag('I', 40, 300), {});
    ASSERT_TRUE(f.drained());
    f.events->clear();
    EXPECT_EQ(f.session->lastStopEnding(), RVRTMPStopEnding::kNone);
    f.session->stop(false);
    EXPECT_FALSE(f.session->isRunning());
    EXPECT_EQ(f.events->list(), (std::vector<std::string>{"state:3", "state:4"}));
    EXPECT_EQ(f.session->lastStopEnding(), RVRTMPStopEnding::kClosed);
    EXPECT_EQ(f.feed->lines().back(), "stop");

    ASSERT_TRUE(server.join());
    const auto messages = media(server);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 18);
    EXPECT_TRUE(parseOnMetaData(messages[0].body).has_value());
    EXPECT_EQ(messages[1].type, 9);

    // After the stop, pushes are released and nothing is scheduled.
    f.session->pushBuffer(sbtest::tag('P', 80), {});
    EXPECT_EQ(f.session->sendingBuffer()->currentCount(), 0u);
    EXPECT_FALSE(f.session->isSending());
}

TEST(RTMPSession, OnMetaDataCarriesTheConfigurationsAndTheDeviceFacts) {
    auto app = platform::Application::shared();
    app->setBundleIdentifier("com.example.tidecast");
    app->setShortVersion("4.5.6");
    struct Case {
        const char* name;
        bool video;
        bool audio;
        uint32_t count;
        std::vector<std::string> fixedKeys;
        double divisor;
    };
    const std::vector<Case> cases = {
        {"both", true, true, 12,
         {"duration", "width", "height", "videodatarate", "framerate", "videocodecid", "audiodatarate",
          "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid"},
         1000},
        {"video only", true, false, 7, {"duration", "width", "height", "videodatarate", "framerate", "videocodecid"}, 1024},
        {"audio only", false, true, 7,
         {"duration", "audiodatarate", "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid"},
         1024},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PublishServer server;
        const auto audio = audioConfig();
        Fixture f(k.video ? std::optional(videoConfig(72, 24)) : std::nullopt,
                  k.audio ? std::optional(audio) : std::nullopt);
        ASSERT_EQ(f.start(server.url()), 0);
        f.session->stop(false);
        ASSERT_TRUE(server.join());
        const auto messages = media(server);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, 18);
        const auto meta = parseOnMetaData(messages[0].body);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->countField, k.count);
        ASSERT_GE(meta->keys.size(), k.fixedKeys.size());
        EXPECT_EQ(std::vector<std::string>(meta->keys.begin(), meta->keys.begin() + k.fixedKeys.size()), k.fixedKeys);
        EXPECT_EQ(meta->number("duration"), 0);
        if (k.video) {
            EXPECT_EQ(meta->number("width"), 640);
            EXPECT_EQ(meta->number("height"), 368);  // the configuration rounds up to 16
            EXPECT_DOUBLE_EQ(meta->number("videodatarate"), 800000 / k.divisor);
            EXPECT_EQ(meta->number("framerate"), 24);
            EXPECT_EQ(meta->number("videocodecid"), 7);
            EXPECT_EQ(meta->number("gop_time"), 3000);
            EXPECT_EQ(meta->text("video_encode_type"), "ios264");
        } else {
            EXPECT_FALSE(meta->has("gop_time"));
            EXPECT_FALSE(meta->has("width"));
            EXPECT_FALSE(meta->has("video_encode_type"));
        }
        if (k.audio) {
            EXPECT_DOUBLE_EQ(meta->number("audiodatarate"), audio.audioBitRate() / k.divisor);
            EXPECT_EQ(meta->number("audiosamplerate"), static_cast<double>(audio.encodedAudioSampleRate()));
            EXPECT_EQ(meta->number("audiosamplesize"), 16);
            EXPECT_EQ(meta->number("stereo"), static_cast<double>(audio.encodedNumberOfChannels()));
            EXPECT_EQ(meta->number("audiocodecid"), 10);
            EXPECT_EQ(meta->text("audio_encode_type"), "iosaac");
        } else {
            EXPECT_FALSE(meta->has("audiosamplerate"));
            EXPECT_FALSE(meta->has("audio_encode_type"));
        }
        // The device, application and connection entries.
        EXPECT_EQ(meta->text("device_model"), RVDeviceInfo::rv_iphoneType());
        EXPECT_EQ(meta->text("os_platform"), "Linux");
        EXPECT_EQ(meta->text("os_version"), RVDeviceInfo::rv_systemVersion());
        EXPECT_EQ(meta->text("app_name"), "com.example.tidecast");
        EXPECT_EQ(meta->text("app_version"), "4.5.6");
        EXPECT_EQ(meta->text("components_version"), "rivulet-git-2020-09-17-4d6c1534;librtmp-10100");
        const std::string network = RVDeviceInfo::rv_networkType().value_or("");
        EXPECT_EQ(meta->text("network_type"), network);
        EXPECT_EQ(meta->text("isp_name"), network == "WIFI" ? "" : "-");
        EXPECT_EQ(meta->has("signal_level"), network == "WIFI");
        EXPECT_EQ(meta->text("reqid").rfind("live", 0), 0u);  // the application's first letters and the time
        EXPECT_EQ(meta->text("up_cdn_ip"), "127.0.0.1");
        EXPECT_EQ(meta->text("scheme"), "rtmp");
    }
}

// The software encoder follows its source: fed 48000 Hz stereo under a 44100 Hz mono
// configuration it encodes 48000 Hz stereo, and onMetaData must say so before the config
// that starts that stream; fed what was configured, nothing more is announced. A later
// connection announces the encoded format from its start.
TEST(RTMPSession, OnMetaDataAnnouncesTheAudioReallyEncoded) {
    struct Case {
        const char* name;
        int sourceRate;
        int sourceChannels;
        std::vector<std::pair<double, double>> announced;  // rate and channels, in order
    };
    const Case cases[] = {
        {"source as configured", 44100, 1, {{44100, 1}}},
        {"another rate and channel count", 48000, 2, {{44100, 1}, {48000, 2}}},
    };
    const RVAudioStreamingConfiguration audio(44100, 1, RVAudioStreamingConfiguration::kEncoderTypeSoftwareAACLC, 64000,
                                              {kRVAudioChannelDefault});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishServer server;
        // Without video: no audio waits for a picture.
        Fixture f(std::nullopt, audio);
        ASSERT_EQ(f.start(server.url()), 0);
        auto encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(audio);
        ASSERT_TRUE(encoder);
        encoder->setOutput(f.session);
        const auto asbd = platform::linearPCMDescription(c.sourceRate, uint32_t(c.sourceChannels), 16);
        auto pcm = testsupport::makeTones(c.sourceRate, c.sourceChannels, 4096, {{440}}, 0.3);
        encoder->reloadSourceASDB(asbd);
        encoder->pushBuffer(platform::AudioBuffer{uint32_t(c.sourceChannels), uint32_t(pcm.size() * 2), pcm.data()},
                            asbd, RVMetaData::metaDataWithTimestamp(100), kRVAudioChannelDefault);
        ASSERT_TRUE(f.drained());
        f.session->stop(false);
        ASSERT_TRUE(server.join());

        std::vector<std::pair<double, double>> announced;
        bool configSeen = false;
        for (const auto& m : media(server)) {
            if (m.type == 18) {
                EXPECT_FALSE(configSeen) << "onMetaData after the config it describes";
                const auto meta = parseOnMetaData(m.body);
                ASSERT_TRUE(meta.has_value());
                announced.emplace_back(meta->number("audiosamplerate"), meta->number("stereo"));
            } else if (m.type == 8 && m.body.size() >= 4 && m.body[1] == 0) {
                configSeen = true;
                const auto format = RVAACPacketizer::sequenceHeaderFormat(
                    std::span(reinterpret_cast<const uint8_t*>(m.body.data()), m.body.size()));
                ASSERT_TRUE(format.has_value());
                EXPECT_EQ(format->sampleRate, uint32_t(c.sourceRate));
                EXPECT_EQ(format->channels, uint32_t(c.sourceChannels));
            }
        }
        EXPECT_TRUE(configSeen);
        EXPECT_EQ(announced, c.announced);

        // The next connection starts with what is really encoded.
        PublishServer again;
        ASSERT_EQ(f.start(again.url()), 0);
        f.session->stop(false);
        ASSERT_TRUE(again.join());
        const auto messages = media(again);
        ASSERT_EQ(messages.size(), 1u);
        const auto meta = parseOnMetaData(messages[0].body);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->number("audiosamplerate"), c.sourceRate);
        EXPECT_EQ(meta->number("stereo"), c.sourceChannels);
    }
}

// The publish key of a push URL never reaches a log line, whatever the level: the session
// logs the URL redacted, and what the RTMP library logs on its behalf is redacted too.
TEST(RTMPSession, LogLinesNeverCarryThePublishKey) {
    struct Lines : platform::log::Logger {
        void log(const platform::log::Message& m) override {
            std::lock_guard<std::mutex> lock(mutex);
            text += m.text + "\n";
        }
        std::string all() {
            std::lock_guard<std::mutex> lock(mutex);
            return text;
        }
        std::mutex mutex;
        std::string text;
    };
    auto lines = std::make_shared<Lines>();
    const unsigned level = rvStreamDDLogLevel.exchange(31);
    platform::log::addLogger(lines, 31);
    rtmptest::LogCapture library(ROVA_RTMP_LOGDEBUG2);

    PublishServer server;
    Fixture f;
    ASSERT_EQ(f.start(server.url("s?key=SeCrEtKeY&nonce=NoNcE&token=ToKeN")), 0);
    f.session->pushBuffer(sbtest::tag('I', 40, 300), {});
    ASSERT_TRUE(f.drained());
    f.session->stop(true);
    ASSERT_TRUE(server.join());
    platform::log::flush();
    platform::log::removeLogger(lines);
    rvStreamDDLogLevel = level;

    const std::string ours = lines->all();
    EXPECT_NE(ours.find("[rtmp] Start broadcasting to : "), std::string::npos) << ours;
    const std::string theirs = rtmptest::LogCapture::all();
    EXPECT_FALSE(theirs.empty());
    for (const char* secret : {"SeCrEtKeY", "NoNcE", "ToKeN"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(ours.find(secret), std::string::npos) << ours;
        EXPECT_EQ(theirs.find(secret), std::string::npos) << theirs;
    }
}

TEST(RTMPSession, EachTrackGoesOutStrictlyIncreasing) {
    PublishServer server;
    Fixture f;
    ASSERT_EQ(f.start(server.url()), 0);
    // (kind, stamped) in push order; video and audio are corrected independently.
    const std::vector<std::pair<char, uint32_t>> pushed = {
        {'H', 0}, {'I', 0}, {'A', 0}, {'a', 100}, {'a', 100}, {'P', 80}, {'P', 50}, {'a', 90}, {'P', 120}};
    const std::vector<uint32_t> expected = {1, 2, 1, 100, 101, 80, 81, 102, 120};
    for (const auto& [kind, ts] : pushed) f.session->pushBuffer(sbtest::tag(kind, ts), {});
    ASSERT_TRUE(f.drained());
    EXPECT_EQ(f.session->videoSendCount(), 5u);
    EXPECT_EQ(f.session->audioSendCount(), 4u);
    f.session->stop(false);

    // A stop restarts the tracks: a new start's first tag stamped 0 goes out as 1 again.
    ASSERT_TRUE(server.join());
    const auto messages = media(server);
    ASSERT_EQ(messages.size(), pushed.size() + 1);
    for (size_t i = 0; i < pushed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i + 1].timestamp, expected[i]);  // full headers: absolute timestamps
    }

    PublishServer second;
    ASSERT_EQ(f.start(second.url()), 0);
    EXPECT_EQ(f.session->videoSendCount(), 0u);
    f.session->pushBuffer(sbtest::tag('I', 0), {});
    ASSERT_TRUE(f.drained());
    f.session->stop(true);
    ASSERT_TRUE(second.join());
    ASSERT_EQ(media(second).size(), 2u);
    EXPECT_EQ(media(second)[1].timestamp, 1u);
}

// A connection starts with its first picture, and a recorder counts it from its first tag
// (stamping anything earlier 0). Until the first picture went out, audio waits, its sequence
// header too; then the frames stamped before the picture are not sent (nor those the AAC
// encoder's delay brings later, until an audio frame went out). A picture that the video
// encoder brings after audio stamped later goes out at the connection's first tag's time.
// Audio that waited kFirstPictureWaitMs of its own time for a picture goes out as it is, and
// so does audio of a session without video. A new connection starts over.
TEST(RTMPSession, NothingGoesOutStampedBeforeTheConnectionsFirstTag) {
    const uint32_t wait = RVRTMPSession::kFirstPictureWaitMs;
    struct Case {
        const char* name;
        bool video;  // the session has a video configuration
        std::vector<std::pair<char, uint32_t>> pushed;
        std::string sent;  // kind@stamp of what reached the server
    };
    const std::vector<Case> cases = {
        {"audio that comes late though stamped before", true,
         {{'H', 100}, {'A', 0}, {'I', 100}, {'a', 54}, {'a', 77}, {'a', 100}, {'P', 167}, {'a', 123}},
         "H@100 I@101 A@100 a@101 P@167 a@123"},
        {"audio that comes before the picture", true,
         {{'A', 30}, {'a', 30}, {'a', 53}, {'a', 76}, {'a', 99}, {'H', 90}, {'I', 90}, {'a', 122}, {'P', 130}},
         "H@90 I@91 A@90 a@99 a@122 P@130"},
        {"audio stamped after a picture that comes late", true,
         {{'A', 100}, {'a', 100}, {'H', 60}, {'I', 60}, {'P', 90}, {'a', 121}, {'P', 127}},
         "H@60 I@61 A@100 a@101 P@90 a@121 P@127"},
        {"no picture within the wait", true,
         {{'A', 10}, {'a', 10}, {'a', 10 + wait / 2}, {'a', 10 + wait}, {'a', 33 + wait}},
         "A@10 a@11 a@" + std::to_string(10 + wait / 2) + " a@" + std::to_string(10 + wait) + " a@" +
             std::to_string(33 + wait)},
        {"no picture yet", true, {{'A', 10}, {'a', 10}, {'a', 33}}, ""},
        {"a session without video", false, {{'A', 10}, {'a', 10}, {'a', 33}}, "A@10 a@11 a@33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishServer server;
        Fixture f(c.video ? std::optional(videoConfig()) : std::nullopt);
        ASSERT_EQ(f.start(server.url()), 0);
        pushKinds(f, c.pushed);
        ASSERT_TRUE(f.drained());
        f.session->stop(true);
        ASSERT_TRUE(server.join());
        EXPECT_EQ(sentKinds(server), c.sent);
    }
}

// A connection lost to an error (the owner's stop then finds the session stopped already)
// does not leave its timestamps to the next one: there, too, audio stamped before the first
// picture is not sent after it, and each track starts over.
TEST(RTMPSession, AConnectionAfterALostOneStartsItsTimestampsOver) {
    // The link goes once an audio frame and a picture went out on it.
    testpeers::ScriptedRtmpServer lost([](testpeers::RtmpServerConnection& c) {
        if (!c.handshake() || !testpeers::acceptPublish(c)) return;
        size_t media = 0;
        while (auto m = c.read(std::chrono::seconds(30))) {
            if ((m->type == kFlvTagTypeAudio || m->type == kFlvTagTypeVideo) && ++media == 3) return;
        }
    });
    Fixture f;
    ASSERT_EQ(f.start(lost.url("live", "s")), 0);
    pushKinds(f, {{'a', 5000}, {'H', 5010}, {'I', 5010}});
    uint32_t ts = 5020;
    ASSERT_TRUE(testsupport::waitFor([&] {
        f.session->pushBuffer(sbtest::tag('a', ts += 20), {});
        return !f.session->isRunning();
    }));
    ASSERT_TRUE(lost.join(std::chrono::seconds(60)));
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.session->isSending(); }));
    f.session->stop(false);
    f.session->sendingBuffer()->clean();

    PublishServer server;
    ASSERT_EQ(f.start(server.url()), 0);
    pushKinds(f, {{'H', 100}, {'I', 100}, {'a', 73}, {'a', 96}, {'a', 120}, {'P', 167}});
    ASSERT_TRUE(f.drained());
    f.session->stop(true);
    ASSERT_TRUE(server.join());
    EXPECT_EQ(sentKinds(server), "H@100 I@101 a@120 P@167");
}

TEST(RTMPSession, StatusGivesThePeriodsRatesAndCountersFeedTheCollectorAndReports) {
    platform::FakeClock clock;
    PublishServer server;
    Fixture f;
    auto& report = RVStreamReportInfo::shareInstance();
    report.setStreamReportInfoZero();
    ASSERT_EQ(f.start(server.url()), 0);
    platform::DispatchQueue::main()->sync([] {});  // the status timer is armed
    f.feed->clear();

    for (uint32_t i = 0; i < 75; ++i) f.session->pushBuffer(sbtest::tag(i % 25 ? 'P' : 'I', 40 * (i + 1), 1000), {});
    ASSERT_TRUE(f.drained());
    clock.advanceMs(3000);
    ASSERT_TRUE(f.events->waitFor("status"));
    const auto statuses = f.events->statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_DOUBLE_EQ(statuses[0].status.videoFPS(), 25);
    EXPECT_DOUBLE_EQ(statuses[0].status.audioFPS(), 0);
    EXPECT_DOUBLE_EQ(statuses[0].videoBps, 75.0 * 1024 * 8 / 3);
    EXPECT_DOUBLE_EQ(statuses[0].audioBps, 0);
    EXPECT_DOUBLE_EQ(statuses[0].status.totalBitrate(), 75.0 * 1024 * 8 / 3);
    EXPECT_TRUE(f.events->sendersOk());

    // What the collector heard for the first tag: queued, then written.
    const auto lines = f.feed->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "incoming:1000");
    EXPECT_EQ(lines[1].rfind("bufferSize:", 0), 0u);
    const auto written = f.feed->without({"incoming:", "bufferSize:"});
    ASSERT_EQ(written.size(), 75u * 3);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 6),
              (std::vector<std::string>{"video:1:1024", "sent:1024", "sendTime", "video:2:2048", "sent:1024",
                                        "sendTime"}));
    EXPECT_EQ(written[74 * 3], "video:75:76800");

    // The next period starts from zero; the report counters count the whole stream.
    f.session->pushBuffer(sbtest::tag('a', 3100, 100), {});
    ASSERT_TRUE(f.drained());
    EXPECT_EQ(f.feed->lines().back(), "sendTime");
    EXPECT_EQ(f.feed->without({"incoming:", "bufferSize:", "sent:", "sendTime"}).back(), "audio:1:124");
    EXPECT_EQ(report.videoBufferSendFrames(), 75u);
    EXPECT_EQ(report.audioBufferSendFrames(), 1u);
    EXPECT_EQ(report.totalSendBytes(), 75u * 1024 + 124);
    clock.advanceMs(3000);
    ASSERT_TRUE(testsupport::waitFor([&] { return f.events->statuses().size() == 2; }));
    EXPECT_DOUBLE_EQ(f.events->statuses()[1].audioBps, 124.0 * 8 / 3);
    EXPECT_DOUBLE_EQ(f.events->statuses()[1].status.audioFPS(), 1.0 / 3);

    f.session->stop(true);
    EXPECT_EQ(f.feed->without({"incoming:", "bufferSize:", "sent:", "sendTime", "video:", "audio:"}),
              (std::vector<std::string>{"stop", "destroy"}));
    clock.advanceMs(9000);  // no tick acts after the stop
    platform::DispatchQueue::main()->sync([] {});
    EXPECT_EQ(f.events->statuses().size(), 2u);
    server.join();
}

TEST(RTMPSession, SettersKeepTheirBounds) {
    Fixture f;
    EXPECT_EQ(f.session->statusUpdateInterval(), 3);
    for (double ignored : {0.5, 31.0, -1.0, 0.0}) f.session->setStatusUpdateInterval(ignored);
    EXPECT_EQ(f.session->statusUpdateInterval(), 3);
    f.session->setStatusUpdateInterval(30);
    EXPECT_EQ(f.session->statusUpdateInterval(), 30);

    EXPECT_EQ(f.session->receiveTimeout(), 15);
    EXPECT_EQ(f.session->sendTimeout(), 3);
    f.session->setReceiveTimeout(2);
    f.session->setSendTimeout(-4);
    EXPECT_EQ(f.session->receiveTimeout(), 15);
    EXPECT_EQ(f.session->sendTimeout(), 3);
    f.session->setReceiveTimeout(3);
    f.session->setSendTimeout(9);
    EXPECT_EQ(f.session->receiveTimeout(), 3);
    EXPECT_EQ(f.session->sendTimeout(), 9);

    f.session->setTimeBase(1234);
    EXPECT_EQ(f.session->timeBase(), 1234u);
    EXPECT_EQ(f.session->sendingBuffer()->timeBase(), 1234u);

    auto recorder = f.session->saveAsFlv();
    EXPECT_EQ(recorder, f.session->saveAsFlv());  // made once
}

// A stop while the connection waits for its stream (the server answered connect and
// createStream, not yet the publish) ends the wait at once; the connection it ended failed on
// purpose: no line at error level, neither the session's nor the RTMP library's.
TEST(RTMPSession, AStopWhileWaitingForTheStreamLogsNoError) {
    std::atomic<bool> publishAsked{false};
    testpeers::ScriptedRtmpServer server([&](testpeers::RtmpServerConnection& c) {
        if (!c.handshake() || !testpeers::acceptPublishRequest(c)) return;
        publishAsked = true;
        c.waitClientClosed(std::chrono::seconds(60));
    });
    ::LogCapture ours;
    rtmptest::LogCapture theirs(ROVA_RTMP_LOGDEBUG);
    Fixture f;
    f.session->setReceiveTimeout(300);
    Answer answer;
    f.session->startWithPushURL(url(server.url("live", "s")), answer.callback());
    ASSERT_TRUE(testsupport::waitFor([&] { return publishAsked.load(); }, std::chrono::seconds(60)));
    f.session->stop(false);
    EXPECT_EQ(answer.wait(), 4);
    // No stream was published, so there was none to close.
    EXPECT_EQ(f.session->lastStopEnding(), RVRTMPStopEnding::kNone);
    EXPECT_TRUE(server.join());
    // What ended is still told, at info level.
    const std::string ended = "Code=" + std::to_string(ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
    size_t told = 0;
    for (const auto& line : ours.lines()) {
        EXPECT_EQ(line.find("[E]"), std::string::npos) << line;
        told += line.find("[I]") != std::string::npos && line.find(ended) != std::string::npos;
    }
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(theirs.contains("failed to read ROVA_RTMP packet header", ROVA_RTMP_LOGINFO)) << rtmptest::LogCapture::all();
    for (const auto& [level, line] : rtmptest::LogCapture::lines()) EXPECT_GT(level, ROVA_RTMP_LOGERROR) << line;
}

TEST(RTMPSession, AnErrorWhilePublishingStopsTheSessionAndStopThenDoesNothing) {
    PublishServer server(/*closeAfterPublish=*/true);
    Fixture f;
    ASSERT_EQ(f.start(server.url()), 0);
    ASSERT_TRUE(server.join());
    uint32_t ts = 0;
    EXPECT_TRUE(testsupport::waitFor([&] {
        f.session->pushBuffer(sbtest::tag('P', ts += 40, 4000), {});
        return !f.session->isRunning();
    }));
    // The server's end of the connection is read before the next tag is sent.
    ASSERT_TRUE(f.events->waitFor("error:" + std::to_string(ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER)));
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.session->isSending(); }));
    const auto before = f.events->list();
    EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const std::string& e) { return e.rfind("error:", 0) == 0; }),
              1);
    f.session->stop(false);
    EXPECT_EQ(f.events->list(), before);  // no states 3 and 4
    // Nor was the collector told to stop.
    const auto lines = f.feed->lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "stop"), lines.end());
}

TEST(RTMPSession, StopDuringADrainLetsTheWriteFinishAndReleasesTheRest) {
    // A server that reads slowly, so the drain is still busy when the stop comes.
    std::atomic<int> read{0};
    std::vector<testpeers::RtmpMessage> got;
    testpeers::ScriptedRtmpServer server([&](testpeers::RtmpServerConnection& c) {
        if (!c.handshake() || !testpeers::acceptPublish(c)) return;
        while (auto m = c.read(std::chrono::seconds(30))) {
            if (m->type == 9) {
                got.push_back(*m);
                ++read;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the slow reader
            }
        }
    });
    Fixture f;
    ASSERT_EQ(f.start(server.url("live", "s")), 0);
    constexpr int kTags = 400;
    for (int i = 0; i < kTags; ++i) f.session->pushBuffer(sbtest::tag(i % 50 ? 'P' : 'I', 40 * (i + 1), 60000), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return read.load() >= 5; }));
    ASSERT_TRUE(f.session->isSending());
    ASSERT_GT(f.session->sendingBuffer()->currentCount(), 0u);

    f.events->clear();
    f.session->stop(false);
    EXPECT_EQ(f.events->list(), (std::vector<std::string>{"state:3", "state:4"}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.session->isSending(); }));
    const uint64_t sent = f.session->videoSendCount();
    EXPECT_LT(sent, static_cast<uint64_t>(kTags));
    ASSERT_TRUE(server.join());
    // Every tag that went out arrived whole. The tags counted as sent all went out, but for
    // at most one counted just before the stop closed the connection; at most one more was
    // popped after the stop and released unsent; the rest stays queued for the owner to clean.
    for (const auto& m : got) EXPECT_EQ(m.body.size(), 60000u);
    EXPECT_LE(sent - got.size(), 1u);
    EXPECT_LE(kTags - sent - f.session->sendingBuffer()->currentCount(), 1u);
}

TEST(RTMPSession, DestroyedSessionClosesItsConnection) {
    PublishServer server;
    {
        Fixture f;
        ASSERT_EQ(f.start(server.url()), 0);
        f.session->stop(true);
        f.events->clear();
        // After stop(true) nothing reaches the delegate, whatever happens to the connection.
        EXPECT_TRUE(f.events->list().empty());
    }
    EXPECT_TRUE(server.join());
}
