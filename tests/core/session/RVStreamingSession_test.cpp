// The streaming session without a server: creation and its refusals, the start answers that
// come before any connection, stop and destroy on an idle session, the forwarded settings,
// URL resolution and the transport choice, and how the session wires adaptation.
#include <gtest/gtest.h>

#include <map>

#include "SessionTestSupport.h"
#include "adapt/RVStreamDataCollector.h"
#include "core/rova_device.h"
#include "platform/runtime/LogTags.h"
#include "LogCapture.h"
#include "platform/dns/ZMDnsManager.h"
#include "encode/RVNewH264Encoder.h"
#include "encode/RVOldH264Encoder.h"
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/foundation/Application.h>
#include "report/RVStreamReportManager.h"
#include "report/RVDeviceInfo.h"

using namespace sessiontest;
using platform::URL;

namespace {

std::string reasonOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const platform::Exception& e) {
        return e.name() + ": " + e.reason();
    }
    return "no exception";
}

class StreamingSession : public testing::Test {
protected:
    void SetUp() override { initEnv(); }

    std::shared_ptr<RVStreamingSession> make(std::optional<RVStream> stream = std::nullopt) {
        return RVStreamingSession::create(smallVideo(), monoAudio(), std::move(stream));
    }
    int start(const std::shared_ptr<RVStreamingSession>& s, std::optional<URL> url) {
        Feedback f;
        s->startWithPushURL(std::move(url), f.callback());
        const int code = f.wait();
        EXPECT_TRUE(f.onMainQueue) << "the answer comes on the main queue when no delegate queue is set";
        return code;
    }
};

// A resolver with fixed answers, so the resolution table does not depend on the machine's DNS.
class TableResolver : public ZMResolverProtocol {
public:
    explicit TableResolver(std::map<std::string, std::string> a) : a_(std::move(a)) {}
    std::vector<ZMRecord> query(const std::string& domain, const ZMNetworkInfo&) override {
        auto it = a_.find(domain);
        if (it == a_.end()) return {};
        return {ZMRecord{it->second, ZMRecord::A, 0}};
    }

private:
    std::map<std::string, std::string> a_;
};

}  // namespace

// ---- creation ----------------------------------------------------------------------------------

TEST(StreamingSessionCreation, RefusesBeforeTheEnvironmentThenWithoutAnyConfiguration) {
    if (RVStreamingEnv::isInited()) GTEST_SKIP() << "another test of this process set the environment up already";
    const std::string env = "NSInvalidArgumentException: Please call [RVStreamingEnv initEnv] when app start";
    // The environment comes first, with or without configurations.
    EXPECT_EQ(reasonOf([] { RVStreamingSession::create(smallVideo(), monoAudio(), std::nullopt); }), env);
    EXPECT_EQ(reasonOf([] { RVStreamingSession::create(std::nullopt, std::nullopt, std::nullopt); }), env);
    RVStreamingEnv::initEnv();
    EXPECT_EQ(reasonOf([] { RVStreamingSession::create(std::nullopt, std::nullopt, std::nullopt); }),
              "NSInvalidArgumentException: videoStreamingConfiguration and audioStreamingConfiguration can not be "
              "both nil");
    for (auto [video, audio] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        auto s = RVStreamingSession::create(video ? std::optional(smallVideo()) : std::nullopt,
                                            audio ? std::optional(monoAudio()) : std::nullopt, std::nullopt);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->streamState(), RVStreamStateIdle);
        EXPECT_FALSE(s->isRunning());
        EXPECT_TRUE(s->rtmpSession());
        EXPECT_FALSE(s->h264Encoder()) << "encoders come with the first start";
        EXPECT_FALSE(s->aacEncoder());
        EXPECT_TRUE(s->dns()) << "without a DNS manager the session builds one";
    }
}

TEST_F(StreamingSession, HandsItsDnsManagerToTheDispatchServiceAndTakesThePushUrlFromTheRecord) {
    auto dispatch = std::make_shared<FakeDispatch>();
    ScopedDispatch scoped(dispatch);
    RVStream stream;
    stream.setHubName("hub");
    stream.setTitle("title");
    stream.setPublishKey("k1");
    stream.setPublishSecurity("static");
    stream.setHosts(nlohmann::json{{"publish", {{"rtmp", "ingest.example"}}}});
    auto dns = ZMDnsManager::create({}, ZMNetworkInfo::normal());
    auto s = RVStreamingSession::create(smallVideo(), std::nullopt, stream, dns);
    EXPECT_EQ(dispatch->dns(), dns);
    ASSERT_TRUE(s->pushURL());
    EXPECT_EQ(s->pushURL()->toString(), "rtmp://ingest.example/hub/title?key=k1");
    EXPECT_EQ(s->videoStreamingConfiguration(), smallVideo());
}

// ---- start answers that come before any connection ---------------------------------------------

TEST_F(StreamingSession, AnInvalidOrEmptyPushUrlAnswersFive) {
    auto s = make();
    EXPECT_EQ(start(s, std::nullopt), RVStreamStartFeedbackInvalidURL);
    EXPECT_EQ(start(s, URL()), RVStreamStartFeedbackInvalidURL) << "empty text";
    EXPECT_EQ(start(s, URL::parse("live/stream")), RVStreamStartFeedbackInvalidURL) << "not absolute";
    {
        LogCapture log;
        EXPECT_EQ(start(s, URL::parse("rtmp://name:secret@127.0.0.1/app/stream")), RVStreamStartFeedbackInvalidURL)
            << "user information";
        std::string text;
        for (const auto& line : log.lines()) text += line;
        EXPECT_NE(text.find("[E] Rova-Streaming the pushURL: rtmp://127.0.0.1/app/st… is invalid: it carries user information."),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("name:"), std::string::npos) << text;
    }
    Feedback text;
    s->startWithPushURL(std::string("rtmp://host:99999/app"), text.callback());
    EXPECT_EQ(text.wait(), RVStreamStartFeedbackInvalidURL) << "text that is no URL";
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(s->h264Encoder());
    // Without a stream record the feedback-only start uses pushURL(), which is still unset.
    Feedback none;
    s->startWithFeedback(none.callback());
    EXPECT_EQ(none.wait(), RVStreamStartFeedbackInvalidURL);
}

TEST_F(StreamingSession, DispatchWithoutAnAnswerAnswersThreeAndLeavesTheSessionStopped) {
    auto dispatch = std::make_shared<FakeDispatch>();
    dispatch->answer = [](const URL&) { return std::optional<URL>(); };
    ScopedDispatch scoped(dispatch);
    auto s = make();
    LogCapture log;
    EXPECT_EQ(start(s, URL::parse("rtmp://127.0.0.1:1935/live/stream?key=secret")),
              RVStreamStartFeedbackResolutionFailed);
    EXPECT_GT(log.take("stream URL is invalid"), 0u);
    s->stop();
    EXPECT_EQ(start(s, URL::parse("rtmp://127.0.0.1:1935/live/stream?key=secret")),
              RVStreamStartFeedbackResolutionFailed);
    EXPECT_EQ(log.take("secret"), 0u) << "no logged URL carries the key";
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(s->h264Encoder()) << "nothing was set up";
    EXPECT_EQ(dispatch->queried(), std::vector<std::string>(2, "rtmp://127.0.0.1:1935/live/stream?key=secret"));
}

// Without a URL of its own the start signs one afresh from the stream record (here a closed
// loopback port, so the answer is a failed connection).
TEST_F(StreamingSession, AFeedbackOnlyStartTakesTheUrlFromTheStreamRecord) {
    RVStream stream;
    stream.setHubName("hub");
    stream.setTitle("title");
    stream.setPublishKey("k1");
    stream.setPublishSecurity("static");
    const std::string host = "127.0.0.1:" + std::to_string(testsupport::freePort());
    stream.setHosts(nlohmann::json{{"publish", {{"rtmp", host}}}});
    auto s = make(stream);
    s->setPushURL(URL::parse("rtmp://127.0.0.1:1/other/url"));
    std::atomic<int> completed{-1};
    s->startWithCompleted([&](bool ok) { completed = ok; });
    ASSERT_TRUE(testsupport::waitFor([&] { return completed.load() != -1; }));
    EXPECT_EQ(completed.load(), 0);
    ASSERT_TRUE(s->rtmpSession()->pushURL());
    EXPECT_EQ(s->rtmpSession()->pushURL()->toString(), "rtmp://" + host + "/hub/title?key=k1");
    EXPECT_EQ(s->pushURL()->toString(), "rtmp://" + host + "/hub/title?key=k1");
}

TEST_F(StreamingSession, ADestroyedSessionAnswersOne) {
    auto s = make();
    s->destroy();
    EXPECT_EQ(start(s, URL::parse("rtmp://127.0.0.1:1935/live/x")), RVStreamStartFeedbackRTMPSessionRefused);
    EXPECT_FALSE(s->isRunning());
}

TEST_F(StreamingSession, StopWhileIdleDoesNothing) {
    auto s = make();
    LogCapture log;
    s->stop();
    s->stop(true);
    // A start queued behind the stops answers once they have run.
    EXPECT_EQ(start(s, std::nullopt), RVStreamStartFeedbackInvalidURL);
    EXPECT_EQ(log.take("streaming session stoped"), 0u);
    EXPECT_EQ(log.take("[I]"), 0u) << "no stop of the RTMP session, no destroy";
    EXPECT_TRUE(s->rtmpSession()) << "a stop with destroy of an idle session keeps the RTMP session";
}

// ---- forwarded settings ------------------------------------------------------------------------

TEST_F(StreamingSession, ForwardedSettingsKeepTheirRangesAndTellTheirObservers) {
    auto s = make();
    EXPECT_DOUBLE_EQ(s->threshold(), 0.5);
    EXPECT_EQ(s->maxCount(), 300u);
    EXPECT_EQ(s->currentCount(), 0u);
    EXPECT_TRUE(s->isIdleTimerDisable());
    EXPECT_FALSE(s->autoReconnectEnable());
    EXPECT_FALSE(s->isQuicEnable());
    EXPECT_FALSE(s->isDenoiseOn()) << "no AAC encoder before a start";

    struct Case {
        const char* key;
        std::function<void()> set;
        std::function<double()> get;
        double expected;
        bool notified;
    };
    const std::vector<Case> cases = {
        {"threshold", [&] { s->setThreshold(1.5); }, [&] { return s->threshold(); }, 0.5, false},
        {"threshold", [&] { s->setThreshold(-0.1); }, [&] { return s->threshold(); }, 0.5, false},
        {"threshold", [&] { s->setThreshold(0.5); }, [&] { return s->threshold(); }, 0.5, false},
        {"threshold", [&] { s->setThreshold(1.0); }, [&] { return s->threshold(); }, 1.0, true},
        {"threshold", [&] { s->setThreshold(0.0); }, [&] { return s->threshold(); }, 0.0, true},
        {"maxCount", [&] { s->setMaxCount(300); }, [&] { return double(s->maxCount()); }, 300, false},
        {"maxCount", [&] { s->setMaxCount(2); }, [&] { return double(s->maxCount()); }, 2, true},
        {"receiveTimeout", [&] { s->setReceiveTimeout(2); }, [&] { return double(s->receiveTimeout()); },
         double(s->receiveTimeout()), false},
        {"receiveTimeout", [&] { s->setReceiveTimeout(3); }, [&] { return double(s->receiveTimeout()); }, 3, true},
        {"receiveTimeout", [&] { s->setReceiveTimeout(3); }, [&] { return double(s->receiveTimeout()); }, 3, false},
        {"sendTimeout", [&] { s->setSendTimeout(2); }, [&] { return double(s->sendTimeout()); },
         double(s->sendTimeout()), false},
        {"sendTimeout", [&] { s->setSendTimeout(7); }, [&] { return double(s->sendTimeout()); }, 7, true},
        {"statusUpdateInterval", [&] { s->setStatusUpdateInterval(2); },
         [&] { return s->statusUpdateInterval(); }, 2, true},
        {"statusUpdateInterval", [&] { s->setStatusUpdateInterval(2); },
         [&] { return s->statusUpdateInterval(); }, 2, false},
    };
    for (const auto& c : cases) {
        int heard = 0;
        auto sub = s->addObserver(c.key, [&](const std::string&) { ++heard; });
        c.set();
        EXPECT_DOUBLE_EQ(c.get(), c.expected) << c.key;
        EXPECT_EQ(heard > 0, c.notified) << c.key << " -> " << c.expected;
    }
}

TEST_F(StreamingSession, FlashVersionKeepsTheEncoderFormWithThePlatformsOwnSystem) {
    const std::string flashver = RVStreamingSession::flashVersion();
    EXPECT_EQ(flashver.rfind("FMLE/3.0 (compatible; rivulet-git-2020-09-17-4d6c1534;librtmp-10100; Linux ", 0), 0u)
        << flashver;
    // The kernel's release and the machine's own model (never an iPhone name).
    EXPECT_NE(flashver.find("; Linux " + RVDeviceInfo::rv_systemVersion() + "; " + RovaGetDeviceName() + ")"),
              std::string::npos)
        << flashver;
    EXPECT_EQ(flashver.find("iOS"), std::string::npos);
    EXPECT_EQ(flashver.find("iPhone"), std::string::npos);
    EXPECT_EQ(RVStreamingSession::versionInfo(), "git-2020-09-17-4d6c1534");
}

// ---- adaptation --------------------------------------------------------------------------------

TEST_F(StreamingSession, AdaptiveSwitchesRefuseBadRangesAndReachTheManager) {
    auto s = make();
    const auto& m = s->adaptiveQualityManager();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->collector(), RVStreamDataCollector::sharedCollector()) << "the collector the RTMP session feeds";
    EXPECT_FALSE(m->isBitrateControllerEnabled());
    EXPECT_EQ(s->getAdaptiveQualityMode(), RVStreamAdaptiveQualityManager::kModeHybrid);

    EXPECT_EQ(reasonOf([&] { s->enableAdaptiveBitrateControlWithMaxVideoBitRate(0, 0); }),
              "NSInvalidArgumentException: max/min video bitrate is invalid.");
    EXPECT_EQ(reasonOf([&] { s->enableAdaptiveBitrateControlWithMaxVideoBitRate(100000, 200000); }),
              "NSInvalidArgumentException: max video bitrate should be greater than min video bitrate.");
    EXPECT_FALSE(m->isBitrateControllerEnabled());
    EXPECT_EQ(reasonOf([&] { s->dynamicFrameEnable(true, 0); }),
              "NSInvalidArgumentException: Expected video capture FPS should be greater than 0.");

    s->enableAdaptiveBitrateControlWithMinVideoBitRate(100000);
    EXPECT_TRUE(m->isBitrateControllerEnabled());
    EXPECT_EQ(m->maxVideoBitrate(), 400000u) << "the maximum is the configured bitrate";
    EXPECT_EQ(m->minVideoBitrate(), 100000u);
    s->setDynamicFrameEnable(true);
    EXPECT_TRUE(s->isDynamicFrameEnable());
    EXPECT_TRUE(m->collector()->hasStreamObserver(m.get()));
    s->disableAdaptiveBitrateControl();
    s->setDynamicFrameEnable(false);
    EXPECT_FALSE(m->collector()->hasStreamObserver(m.get()));

    // The bitrate controller's reload changes the bitrate at once and keeps the rest.
    s->reloadVideoStreamingAverageBitRate(250000);
    EXPECT_EQ(s->videoStreamingAverageBitRate(), 250000u);
    auto expected = smallVideo();
    expected.setAverageVideoBitRate(250000);
    EXPECT_EQ(s->videoStreamingConfiguration(), expected);

    auto audioOnly = RVStreamingSession::create(std::nullopt, monoAudio(), std::nullopt);
    audioOnly->setDynamicFrameEnable(true);  // logs only
    EXPECT_FALSE(audioOnly->isDynamicFrameEnable());
    EXPECT_FALSE(audioOnly->videoStreamingAverageBitRate());
}

// Briefs say whether the application is in the background.
TEST_F(StreamingSession, StreamBriefsFollowTheApplicationsState) {
    struct Briefs : RVStreamDataCollectorProtocol {
        std::atomic<int> background{0};
        std::atomic<int> foreground{0};
        void streamDataCollectorDidUpdateStreamBriefDidEnterBackground(const std::shared_ptr<RVStreamDataCollector>&,
                                                                       const RVStreamBrief&, bool bg) override {
            ++(bg ? background : foreground);
        }
    };
    auto s = make();
    auto briefs = std::make_shared<Briefs>();
    const auto collector = s->adaptiveQualityManager()->collector();
    collector->addStreamObserver(briefs);
    collector->start();
    auto app = platform::Application::shared();
    app->enterBackground();
    EXPECT_TRUE(testsupport::waitFor([&] { return briefs->background > 0; }));
    app->becomeActive();
    const int before = briefs->foreground;
    EXPECT_TRUE(testsupport::waitFor([&] { return briefs->foreground > before; }));
    collector->stop();
    collector->removeStreamObserver(briefs.get());
}

// The encoder facade picks its encoder by the application's state when it is made, so a
// compression-session stream gets a new one at each change, running or not.
TEST_F(StreamingSession, ApplicationStateChangesRebuildACompressionSessionEncoder) {
    auto app = platform::Application::shared();
    auto assetWriter = make();
    auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                        std::nullopt, std::nullopt);
    app->enterBackground();
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto e = s->h264Encoder();
        return e && std::dynamic_pointer_cast<RVOldH264Encoder>(e->encoder());
    })) << "in the background the asset-writer encoder serves";
    const auto background = s->h264Encoder();
    EXPECT_EQ(background->output(), s->rtmpSession());
    app->becomeActive();
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto e = s->h264Encoder();
        return e && e != background && std::dynamic_pointer_cast<RVNewH264Encoder>(e->encoder());
    }));
    EXPECT_EQ(background->output(), nullptr) << "the replaced encoder no longer feeds the RTMP session";
    EXPECT_FALSE(assetWriter->h264Encoder()) << "an asset-writer stream has nothing to rebuild";
    // After destroy the application's state no longer reaches the session: the encoder the
    // destroy released is not built again.
    s->destroy();
    app->enterBackground();
    app->becomeActive();
    EXPECT_EQ(start(s, std::nullopt), RVStreamStartFeedbackRTMPSessionRefused) << "queued behind anything queued";
    EXPECT_FALSE(s->h264Encoder());
}

// ---- URL resolution and transport ------------------------------------------------------------------

TEST(StreamingSessionResolution, IsNotIpTakesOnlyShortRunsOfDigitsAndDotsForAddresses) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"127.0.0.1", false},       {"1.2.3.4", false},
        {"999.999.999.999", false},  // an octet above 255 still counts as an address
        {"1.2.3.4.5", false},       {"1234567", false},
        {"1.2.3", true},            // fewer than 7
        {"123.123.123.1234", true},  // 16 characters
        {"ingest.test", true},      {"::1", true},
        {"1.2.3.a", true},          {"", true},
        {std::nullopt, true},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(RVStreamingSession::isNotIp(host), expected) << (host ? *host : "(no host)");
    }
}

TEST(StreamingSessionResolution, UrlAddDomainAppendsTheHost) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"rtmp://ingest.test/live/s", "rtmp://ingest.test/live/s?domain=ingest.test"},
        {"rtmp://ingest.test:1935/live/s?k=v", "rtmp://ingest.test:1935/live/s?k=v&domain=ingest.test"},
        // An existing parameter is not looked for.
        {"rtmp://a.test/live/s?domain=b.test", "rtmp://a.test/live/s?domain=b.test&domain=a.test"},
        {"rtmp://127.0.0.1/live/s", "rtmp://127.0.0.1/live/s?domain=127.0.0.1"},
        {"rtmp://[::1]:1935/live/s", "rtmp://[::1]:1935/live/s?domain=::1"},
        {"rtmp:/live/s", std::nullopt},  // no host to add
    };
    for (const auto& [in, expected] : cases) {
        const auto url = URL::parse(in);
        ASSERT_TRUE(url) << in;
        const auto out = RVStreamingSession::URLAddDomain(*url);
        EXPECT_EQ(out ? std::optional(out->toString()) : std::nullopt, expected) << in;
    }
}

TEST(StreamingSessionResolution, ModeQuicEnableAndPortRangeChooseTheTransport) {
    struct Case {
        bool dispatchOn;
        std::optional<RVPublishQuicConfig> config;
        bool quicEnable;
        uint32_t random;
        int64_t expected;
    };
    using Q = RVPublishQuicConfig;
    const std::vector<Case> cases = {
        {false, Q{Q::kModeAlways, 8000, 10}, true, 0, -1},  // dispatch off: TCP
        {true, std::nullopt, true, 0, -1},                   // no configuration: TCP
        {true, Q{Q::kModeNever, 8000, 10}, true, 3, -1},
        {true, Q{Q::kModeAlways, 8000, 10}, false, 3, 8003},  // always, even when the app did not enable it
        {true, Q{Q::kModeAlways, 8000, 10}, true, 13, 8003},  // drawn modulo the length
        {true, Q{Q::kModeWhenEnabled, 8000, 10}, false, 3, -1},
        {true, Q{Q::kModeWhenEnabled, 8000, 10}, true, 9, 8009},
        {true, Q{Q::kModeWhenEnabled, 8000, 0}, true, 9, 8000},  // length 0: the first port
        {true, Q{Q::kModeWhenEnabled, 0, 0}, true, 9, 0},        // 0, which the start takes for TCP
        {true, Q{7, 8000, 10}, true, 3, -1},                     // an unknown mode
        {true, Q{Q::kModeAlways, UINT64_MAX, 2}, true, 1, -1},   // no port at all
    };
    for (const auto& c : cases) {
        FakeDispatch d;
        d.enabled = c.dispatchOn;
        d.quic = c.config;
        const auto url = *URL::parse("rtmp://ingest.test/live/s");
        EXPECT_EQ(RVStreamingSession::chooseQuicPort(url, c.quicEnable, d, c.random), c.expected)
            << "dispatch " << c.dispatchOn << " mode " << (c.config ? int(c.config->mode) : -1) << " quicEnable "
            << c.quicEnable << " first " << (c.config ? c.config->portFirst : 0);
        if (c.dispatchOn) {
            EXPECT_EQ(d.quicAsked(), std::vector<std::string>{url.toString()});
        }
    }
}

TEST(StreamingSessionResolution, DomainDispatchAndDnsMakeTheUrlToConnectTo) {
    auto dns = ZMDnsManager::create({std::make_shared<TableResolver>(std::map<std::string, std::string>{
                                        {"ingest.test", "127.0.0.9"}, {"line.test", "127.0.0.7"}})},
                                    ZMNetworkInfo::withStack(ZMNetworkInfo::Stack::IPv4));
    auto on = std::make_shared<FakeDispatch>();
    auto toLine = std::make_shared<FakeDispatch>();
    toLine->answer = [](const URL& u) { return u.withHost("line.test"); };
    auto toAddress = std::make_shared<FakeDispatch>();
    toAddress->answer = [](const URL& u) { return u.withHost("127.0.0.5"); };
    auto silent = std::make_shared<FakeDispatch>();
    silent->answer = [](const URL&) { return std::optional<URL>(); };
    auto off = std::make_shared<FakeDispatch>();
    off->enabled = false;

    struct Case {
        const char* name;
        std::string push;
        bool networkAllows;
        std::shared_ptr<RVPublishDispatch> dispatch;
        std::shared_ptr<ZMDnsManager> dns;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a name gets its domain, then an address", "rtmp://ingest.test/live/s?k=v", true, off, dns,
         "rtmp://127.0.0.9/live/s?k=v&domain=ingest.test"},
        {"an address is left alone", "rtmp://127.0.0.1:1935/live/s", true, on, dns, "rtmp://127.0.0.1:1935/live/s"},
        {"only the dispatch answer changes an address", "rtmp://127.0.0.1/live/s", true, toAddress, dns,
         "rtmp://127.0.0.5/live/s"},
        {"the dispatched line is resolved", "rtmp://ingest.test/live/s", true, toLine, dns,
         "rtmp://127.0.0.7/live/s?domain=ingest.test"},
        {"a dispatched address is not", "rtmp://ingest.test/live/s", true, toAddress, dns,
         "rtmp://127.0.0.5/live/s?domain=ingest.test"},
        {"no dispatch answer: no URL", "rtmp://ingest.test/live/s", true, silent, dns, std::nullopt},
        {"nothing resolves: the push URL as given", "rtmp://unknown.test/live/s?k=v", true, on, dns,
         "rtmp://unknown.test/live/s?k=v"},
        {"without a DNS manager the domain stays", "rtmp://ingest.test/live/s", true, off, nullptr,
         "rtmp://ingest.test/live/s?domain=ingest.test"},
        {"an IPv6 network that is not fully capable: no domain, no DNS", "rtmp://ingest.test/live/s", false, on, dns,
         "rtmp://ingest.test/live/s"},
    };
    for (const auto& c : cases) {
        const auto out = RVStreamingSession::resolvePushURL({*URL::parse(c.push), c.networkAllows, c.dispatch, c.dns});
        EXPECT_EQ(out ? std::optional(out->toString()) : std::nullopt, c.expected) << c.name;
    }
    // The dispatch service is asked with the domain already added.
    EXPECT_EQ(toLine->queried(), std::vector<std::string>{"rtmp://ingest.test/live/s?domain=ingest.test"});
}

// ---- statistics ------------------------------------------------------------------------------------

// The builder carries the encoder names and the expected rates of the configurations the
// session has, from creation and after each reload.
TEST_F(StreamingSession, StatisticsNameTheEncodersAndTheExpectedRates) {
    struct Case {
        std::optional<uint64_t> videoType;  // no video configuration when absent
        std::optional<uint64_t> audioType;
        uint64_t sampleRate;
        const char* videoName;
        const char* audioName;
        uint64_t expectVideo;
        uint64_t expectAudio;
    };
    const std::vector<Case> cases = {
        {0, 0, 44100, "iosavh264", "iosaac", 15, 44},
        {1, 1, 48000, "iosvth264", "fdkaac", 15, 48},
        {7, 2, 22050, "-", "fdkaac", 15, 22},
        {1, std::nullopt, 0, "iosvth264", "-", 15, 0},
        {std::nullopt, 5, 11025, "-", "-", 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoName + std::string("/") + c.audioName);
        std::optional<RVVideoStreamingConfiguration> video;
        if (c.videoType) {
            video = smallVideo();
            video->setVideoEncoderType(*c.videoType);
        }
        std::optional<RVAudioStreamingConfiguration> audio;
        if (c.audioType) {
            audio = monoAudio();
            audio->setEncodedAudioSampleRate(c.sampleRate);
            audio->setAudioEncoderType(*c.audioType);
        }
        auto s = RVStreamingSession::create(video, audio, std::nullopt);
        EXPECT_EQ(s->getVideoEncoderType(), c.videoName);
        EXPECT_EQ(s->getAudioEncoderType(), c.audioName);
        EXPECT_EQ(s->qos()->videoEncoder(), c.videoName);
        EXPECT_EQ(s->qos()->audioEncoder(), c.audioName);
        EXPECT_EQ(s->qos()->expectVideoFrame(), c.expectVideo);
        EXPECT_EQ(s->qos()->expectAudioFrame(), c.expectAudio);
        EXPECT_EQ(s->qos()->sdkVersion(), RVStreamingSession::versionInfo());
        EXPECT_EQ(s->qos()->rtmpVersion(), "10100");
    }

    // A reload tells the builder at once, on the reloading thread.
    auto s = make();
    auto video = smallVideo();
    video.setVideoEncoderType(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
    video.setExpectedSourceVideoFrameRate(25);
    s->reloadVideoStreamingConfiguration(video);
    EXPECT_EQ(s->qos()->videoEncoder(), "iosvth264");
    EXPECT_EQ(s->qos()->expectVideoFrame(), 25u);
    auto audio = monoAudio();
    audio.setEncodedAudioSampleRate(48000);
    audio.setAudioEncoderType(RVAudioStreamingConfiguration::kEncoderTypeSoftwareAACLC);
    s->reloadAudioStreamingConfiguration(audio);
    EXPECT_EQ(s->qos()->audioEncoder(), "fdkaac");
    EXPECT_EQ(s->qos()->expectAudioFrame(), 48u);
    // The capture facade sets the rates it really captures at.
    s->setExpectVideoFrame(30);
    s->setExpectAudioFrame(16);
    EXPECT_EQ(s->qos()->expectVideoFrame(), 30u);
    EXPECT_EQ(s->qos()->expectAudioFrame(), 16u);
}

// Audio interruptions from any sender become records (a missing type counts as the end);
// the camera's filter time reaches the builder.
TEST_F(StreamingSession, InterruptionsAndFilterTimeReachTheRecords) {
    auto s = make();
    Records began(RVQoSAudioInterruptBeganPostNotification, s->qos().get());
    Records ended(RVQoSAudioInterruptEndPostNotification, s->qos().get());
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto sender = std::make_shared<int>(0);
    center.post(platform::kAudioSessionInterruptionNotification, sender,
                {{platform::kAudioSessionInterruptionTypeKey, uint64_t{1}}});
    EXPECT_EQ(began.count(), 1u);
    EXPECT_EQ(ended.count(), 0u);
    center.post(platform::kAudioSessionInterruptionNotification, nullptr,
                {{platform::kAudioSessionInterruptionTypeKey, uint64_t{0}}});
    center.post(platform::kAudioSessionInterruptionNotification, nullptr, {});
    center.post(platform::kAudioSessionInterruptionNotification, nullptr,
                {{platform::kAudioSessionInterruptionTypeKey, std::string("1")}});
    EXPECT_EQ(began.count(), 1u);
    EXPECT_EQ(ended.count(), 3u) << "0, a missing type and one of another kind all end it";

    center.post(RVQoSVideoFilterTimeNotification, sender, {{kRVQoSVideoFilterTimeKey, 4.5}});
    EXPECT_DOUBLE_EQ(s->qos()->videoFilterTime(), 4.5);
    center.post(RVQoSVideoFilterTimeNotification, sender, {});
    EXPECT_DOUBLE_EQ(s->qos()->videoFilterTime(), 4.5) << "no value, no change";

    // After destroy the session hears nothing any more.
    s->destroy();
    center.post(platform::kAudioSessionInterruptionNotification, nullptr,
                {{platform::kAudioSessionInterruptionTypeKey, uint64_t{1}}});
    EXPECT_EQ(began.count(), 1u);
    EXPECT_FALSE(s->autoDiagnosis());
}

// The report service's sample interval reaches sessions that expect video; an audio-only
// session keeps its own. Without a connection there is no timer, so a new value is only kept.
TEST_F(StreamingSession, TheSampleIntervalFollowsTheReportServiceWhenVideoIsExpected) {
    auto video = make();
    auto audioOnly = RVStreamingSession::create(std::nullopt, monoAudio(), std::nullopt);
    const uint64_t initial = RVStreamingEnv::getSampleInterval();
    EXPECT_EQ(video->streamSampleInterval(), initial);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(RVQosStreamSampleIntevalNotification, nullptr, {{kRVQosSampleIntervalKey, uint64_t{initial + 7}}});
    EXPECT_EQ(video->streamSampleInterval(), initial + 7);
    EXPECT_EQ(audioOnly->streamSampleInterval(), initial);
    center.post(RVQosStreamSampleIntevalNotification, nullptr, {{kRVQosSampleIntervalKey, uint64_t{0}}});
    center.post(RVQosStreamSampleIntevalNotification, nullptr, {});
    EXPECT_EQ(video->streamSampleInterval(), initial + 7) << "no interval, or none at all, changes nothing";
}

// A drop report counts by the kind of its first item and always as dropped video.
TEST_F(StreamingSession, DropReportsCountByTheirFirstItem) {
    auto s = make();
    const auto buffer = s->rtmpSession()->sendingBuffer();
    const auto items = [](std::vector<uint8_t> types) {
        std::vector<RVSendingBufferItem> out;
        for (uint8_t t : types) {
            FlvTagPtr tag(flv_create_tag());
            tag->type = t;
            out.push_back(RVSendingBufferItem{std::move(tag), 0});
        }
        return out;
    };
    RVStreamingSessionAccess::relay(*s).sendingBufferDidDropItems(buffer, items({9, 8, 9}));
    RVStreamingSessionAccess::relay(*s).sendingBufferDidDropItems(buffer, items({8, 8}));
    RVStreamingSessionAccess::relay(*s).sendingBufferDidDropItems(buffer, items({18}));
    RVStreamingSessionAccess::relay(*s).sendingBufferDidDropItems(buffer, {});
    EXPECT_EQ(s->qos()->videoBufferDroppedFrames(), 3u);
    EXPECT_EQ(s->qos()->audioBufferDroppedFrames(), 2u);
}
