// A publishing session against nginx-rtmp that is changed while it lives: configuration
// reloads (a rebuilt encoder or a restart, and a restart that fails), the statistics records
// of its connections, and adaptation that outlives another session's release.
#include <gtest/gtest.h>

#include <atomic>

#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "ThrottledTcpProxy.h"
#include "adapt/RVStreamDataCollector.h"
#include "platform/runtime/Clock.h"
#include "publish/RTMPSessionNginxSupport.h"
#include "report/RVStreamReportManager.h"

using namespace sessiontest;
using testpeers::NginxRtmp;

namespace {

class SessionReload : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        initEnv();
        nginx_ = std::make_unique<NginxRtmp>();
    }
    std::shared_ptr<RVStreamingSession> make(std::shared_ptr<RecordingDelegate> d,
                                             std::optional<RVVideoStreamingConfiguration> video = smallVideo(
                                                 RVVideoStreamingConfiguration::kEncoderTypeCompressionSession)) {
        auto s = RVStreamingSession::create(std::move(video), monoAudio(), std::nullopt);
        s->setDelegate(d);
        return s;
    }
    int start(RVStreamingSession& s, std::optional<platform::URL> url) { return startAndWait(s, std::move(url)); }
    std::optional<platform::URL> url(const std::string& stream) const {
        return platform::URL::parse(nginx_->rtmpUrl(NginxRtmp::kLiveApp, stream));
    }

    std::unique_ptr<NginxRtmp> nginx_;
};

}  // namespace

// What each reload does to a running stream: an equal configuration nothing, a new bitrate
// a rate change of the running encoder, another same-size change a new encoder on the same
// connection, a new size or a new audio configuration a restart.
TEST_F(SessionReload, ARunningStreamRebuildsOrRestartsByWhatChanged) {
    auto withBitrate = [](uint64_t b) {
        auto v = smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
        v.setAverageVideoBitRate(b);
        return v;
    };
    auto withSize = [] {
        auto v = smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
        v.setVideoSize(RVSize{256, 192});
        return v;
    };
    auto audioAt = [](int32_t bitrate) {
        auto a = monoAudio();
        a.setAudioBitRate(bitrate);
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(RVStreamingSession&)> reload;
        bool newEncoder;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"the same video configuration",
         [](RVStreamingSession& s) { s.reloadVideoStreamingConfiguration(*s.videoStreamingConfiguration()); }, false,
         false},
        {"the same audio configuration", [](RVStreamingSession& s) { s.reloadAudioStreamingConfiguration(monoAudio()); },
         false, false},
        {"a new bitrate (the running encoder takes it)",
         [&](RVStreamingSession& s) { s.reloadVideoStreamingConfiguration(withBitrate(250000)); }, false, false},
        {"the bitrate controller's reload", [](RVStreamingSession& s) { s.reloadVideoStreamingAverageBitRate(300000); },
         false, false},
        {"a new key-frame interval", [&](RVStreamingSession& s) {
             auto v = *s.videoStreamingConfiguration();
             v.setVideoMaxKeyframeInterval(v.videoMaxKeyframeInterval() + 1);
             s.reloadVideoStreamingConfiguration(v);
         }, true, false},
        {"a new size", [&](RVStreamingSession& s) { s.reloadVideoStreamingConfiguration(withSize()); }, true, true},
        {"a new audio bitrate", [&](RVStreamingSession& s) { s.reloadAudioStreamingConfiguration(audioAt(96000)); },
         true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_shared<RecordingDelegate>();
        auto s = make(d);
        const std::string stream = "reload" + std::to_string(n++);
        ASSERT_EQ(start(*s, url(stream)), RVStreamStartFeedbackSuccess);
        ASSERT_TRUE(d->waitFor("state:2"));
        const auto encoder = s->h264Encoder();
        c.reload(*s);
        if (c.restart) {
            ASSERT_TRUE(testsupport::waitFor([&] { return d->count("state:2") == 2; }))
                << testing::PrintToString(d->events());
            EXPECT_EQ(d->withoutStatus(),
                      (std::vector<std::string>{"state:1", "state:2", "state:3", "state:4", "state:1", "state:2"}));
            EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, stream));
        } else {
            // Behind the rebuild on the session queue: the stream still runs on its connection.
            EXPECT_EQ(start(*s, std::nullopt), RVStreamStartFeedbackAlreadyRunning);
            EXPECT_EQ(d->withoutStatus(), (std::vector<std::string>{"state:1", "state:2"}));
        }
        EXPECT_EQ(s->h264Encoder() != encoder, c.newEncoder);
        EXPECT_EQ(s->h264Encoder()->output(), s->rtmpSession());
        // The connection's bound on unsent bytes follows the video rate now configured.
        const auto rate = s->videoStreamingAverageBitRate();
        ASSERT_TRUE(rate);
        const auto sameRate =
            RVRTMPSession::create(s->videoStreamingConfiguration(), s->rtmpSession()->audioStreamingConfiguration());
        EXPECT_EQ(s->rtmpSession()->unsentLimitBytes(), sameRate->unsentLimitBytes()) << *rate;
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// While stopped: a new bitrate builds the encoder at once, a new size is only kept for the
// next start, which publishes at that size.
TEST_F(SessionReload, AStoppedSessionKeepsANewSizeForItsNextStart) {
    auto d = std::make_shared<RecordingDelegate>();
    auto s = make(d);
    auto video = smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
    video.setAverageVideoBitRate(200000);
    s->reloadVideoStreamingConfiguration(video);
    ASSERT_TRUE(testsupport::waitFor([&] { return s->h264Encoder() != nullptr; }));
    EXPECT_EQ(s->h264Encoder()->output(), s->rtmpSession());

    auto other = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                            monoAudio(), std::nullopt);
    video.setVideoSize(RVSize{256, 192});
    other->setDelegate(d);
    other->reloadVideoStreamingConfiguration(video);
    EXPECT_EQ(start(*other, std::nullopt), RVStreamStartFeedbackInvalidURL) << "behind anything the reload queued";
    EXPECT_FALSE(other->h264Encoder()) << "a new size while stopped builds nothing";
    ASSERT_EQ(start(*other, url("resized")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(d->waitFor("state:2"));
    MediaPusher pusher;
    std::string stat;
    // The pictures are pushed at the old size: the encoder makes them the configured one.
    std::thread push([&] { pusher.run(*other, std::chrono::milliseconds(1500)); });
    EXPECT_TRUE(testsupport::waitFor([&] {
        stat = nginx_->streamStat(NginxRtmp::kLiveApp, "resized");
        return stat.find("<width>256</width>") != std::string::npos;
    })) << stat;
    push.join();
    EXPECT_TRUE(destroyAndRelease(other));
    EXPECT_TRUE(destroyAndRelease(s));
}

// A restart after a reload that cannot connect is handled as a lost connection: after a
// video reload without an error, after an audio reload with "rova.error.reconnect" -1400.
TEST_F(SessionReload, ARestartThatFailsIsALostConnection) {
    struct Case {
        const char* name;
        bool audio;
        const char* error;
    };
    for (const Case c : {Case{"video", false, "error:none"}, Case{"audio", true, "error:rova.error.reconnect:-1400"}}) {
        SCOPED_TRACE(c.name);
        testpeers::ThrottledTcpProxy proxy(nginx_->rtmpPort());
        auto d = std::make_shared<RecordingDelegate>();
        auto s = make(d);
        // What the application's interruption handler was asked about (on the main queue).
        std::mutex mutex;
        std::vector<std::string> asked;
        s->setAutoReconnectEnable(true);
        s->setConnectionInterruptionHandler([&](const platform::ErrorPtr& error) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(error ? "error:" + error->domain + ":" + std::to_string(error->code) : "error:none");
            return false;
        });
        ASSERT_EQ(start(*s, platform::URL::parse("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/fail")),
                  RVStreamStartFeedbackSuccess);
        ASSERT_TRUE(d->waitFor("state:2"));
        proxy.setRefusing(true);
        if (c.audio) {
            auto a = monoAudio();
            a.setAudioBitRate(96000);
            s->reloadAudioStreamingConfiguration(a);
        } else {
            auto v = smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
            v.setVideoSize(RVSize{256, 192});
            s->reloadVideoStreamingConfiguration(v);
        }
        ASSERT_TRUE(d->waitFor(c.error)) << testing::PrintToString(d->events());
        if (c.audio) {
            EXPECT_FALSE(d->lastError()->description.empty()) << "a numbered error without its text";
        }
        EXPECT_EQ(s->streamState(), RVStreamStateError);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(std::find(asked.begin(), asked.end(), c.error), asked.end()) << testing::PrintToString(asked);
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// Each connection of a session posts its own stream-start record (another session's
// connection is not its own), a sample record every sample interval while connected when video
// is expected, and a stream-end record when it closes.
TEST_F(SessionReload, EachConnectionPostsItsOwnStatisticsRecords) {
    platform::FakeClock clock;
    auto d = std::make_shared<RecordingDelegate>();
    auto s = make(d);
    auto audioOnly = make(std::make_shared<RecordingDelegate>(), std::nullopt);
    Records starts(RVQoSStreamStartPostNotification, s->qos().get());
    Records samples(RVQoSStreamPostNotification, s->qos().get());
    Records ends(RVQoSStreamEndPostNotification, s->qos().get());
    Records audioStarts(RVQoSStreamStartPostNotification, audioOnly->qos().get());
    Records audioSamples(RVQoSStreamPostNotification, audioOnly->qos().get());

    ASSERT_EQ(start(*s, url("records")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(starts.waitForCount(1));
    EXPECT_NE(starts.last().find("\t/live/records\t"), std::string::npos) << starts.last();
    EXPECT_NE(starts.last().find("\t127.0.0.1\tiosvth264\tiosaac\t15\t44\t"), std::string::npos) << starts.last();
    ASSERT_EQ(start(*audioOnly, url("records-audio")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(audioStarts.waitForCount(1));
    EXPECT_EQ(starts.count(), 1u) << "the other session's connection is not this one's";

    const uint64_t interval = s->streamSampleInterval();
    ASSERT_GT(interval, 0u);
    clock.advanceMs(interval * 1000);
    ASSERT_TRUE(samples.waitForCount(1));
    // A new interval from the report service applies to the running timer at once.
    platform::NotificationCenter::defaultCenter().post(RVQosStreamSampleIntevalNotification, nullptr,
                                                       {{kRVQosSampleIntervalKey, uint64_t{interval + 5}}});
    clock.advanceMs(interval * 1000);
    platform::DispatchQueue::main()->sync([] {});
    EXPECT_EQ(samples.count(), 1u) << "the old interval no longer fires";
    clock.advanceMs(5000);
    ASSERT_TRUE(samples.waitForCount(2));

    // A second connection: its own start record; the first one's end.
    s->restartWithCompleted(nullptr);
    ASSERT_TRUE(starts.waitForCount(2));
    EXPECT_GE(ends.count(), 1u);
    s->stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return d->count("state:4") == 2; }));
    EXPECT_TRUE(ends.waitForCount(2));
    // The sample timer went with the connection; an audio-only stream never had one.
    clock.advanceMs(10 * (interval + 5) * 1000);
    platform::DispatchQueue::main()->sync([] {});
    EXPECT_EQ(samples.count(), 2u);
    EXPECT_EQ(audioSamples.count(), 0u);
    EXPECT_TRUE(destroyAndRelease(audioOnly));
    EXPECT_TRUE(destroyAndRelease(s));
}

// One session's release (a stop with destroy) leaves the shared collector's other observers
// alone: another session's adaptation keeps its registration and goes on.
TEST_F(SessionReload, AnotherSessionsReleaseLeavesAdaptationRegistered) {
    auto adapting = make(std::make_shared<RecordingDelegate>());
    adapting->enableAdaptiveBitrateControlWithMinVideoBitRate(100000);
    const auto manager = adapting->adaptiveQualityManager();
    const auto collector = manager->collector();
    ASSERT_TRUE(collector->hasStreamObserver(manager.get()));

    auto d = std::make_shared<RecordingDelegate>();
    auto released = make(d);
    ASSERT_EQ(start(*released, url("released")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(d->waitFor("state:2"));
    released->stop(true);
    ASSERT_TRUE(d->waitFor("state:4"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !released->rtmpSession(); }));
    EXPECT_TRUE(collector->hasStreamObserver(manager.get()));

    // The adapting session publishes, stops with destroy itself, and its manager stays too.
    auto d2 = std::make_shared<RecordingDelegate>();
    adapting->setDelegate(d2);
    ASSERT_EQ(start(*adapting, url("adapting")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(d2->waitFor("state:2"));
    EXPECT_EQ(collector->sendingBuffer(), adapting->rtmpSession()->sendingBuffer());
    adapting->stop(true);
    ASSERT_TRUE(d2->waitFor("state:4"));
    EXPECT_TRUE(collector->hasStreamObserver(manager.get()));
}
