// The streaming session against real peers: application pictures and a tone published to
// nginx-rtmp and checked in its recording, a host name resolved through dnsmasq, QUIC to the
// port the dispatch service chose (through the QUIC relay into nginx; a scripted service and
// the process's own dispatch client asking the HTTPS peer), and a refused connection with its
// error path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../encode/EncoderTestSupport.h"
#include "AudioSignals.h"
#include "DnsPeer.h"
#include "HttpsTestServer.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "platform/dns/ZMResolver.h"
#include "dispatch/RVVeskPublish.h"
#include "platform/foundation/Application.h"
#include "platform/foundation/IdleTimer.h"
#include "platform/foundation/Settings.h"
#include "platform/media/AudioFormat.h"
#include "publish/RTMPSessionNginxSupport.h"
#include "quic/QuicTestCa.h"
#include "quic/kelpclient.h"
#include "rtmp/rtmp.h"

using namespace sessiontest;
using rtmpsessiontest::decodeErrors;
using rtmpsessiontest::probeStream;
using rtmpsessiontest::recordingDone;
using rtmpsessiontest::timestampsIncrease;
using testpeers::NginxRtmp;

namespace {

class SessionPublish : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        initEnv();
        nginx_ = std::make_unique<NginxRtmp>();
    }
    // The QUIC client's loop (started by a QUIC connect) goes with every test.
    void TearDown() override { KELPCLIENT_Terminate(); }

    std::shared_ptr<RVStreamingSession> make(std::shared_ptr<ZMDnsManager> dns = nullptr) {
        auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                            monoAudio(), std::nullopt, std::move(dns));
        s->setDelegate(delegate_);
        return s;
    }
    int start(RVStreamingSession& s, const std::string& url) {
        Feedback f;
        s.startWithPushURL(url, f.callback());
        return f.wait();
    }
    // Publishes `length` of media, lets the buffer drain and stops.
    void publishAndStop(RVStreamingSession& s, std::chrono::milliseconds length) {
        ASSERT_TRUE(delegate_->waitFor("state:2"));
        pusher_.run(s, length);
        const auto rtmp = s.rtmpSession();
        EXPECT_TRUE(testsupport::waitFor([&] { return rtmp->sendingBuffer()->isEmpty() && !rtmp->isSending(); }));
        s.stop();
        EXPECT_TRUE(delegate_->waitFor("state:4"));
    }
    // Both tracks, the picture size, growing timestamps, a clean decode.
    void expectRecording(const std::string& stream) {
        ASSERT_TRUE(recordingDone(*nginx_, stream)) << nginx_->statXml();
        const std::string rec = nginx_->recordingPath(stream);
        const std::string video = probeStream(rec, "v:0", "codec_name,width,height");
        EXPECT_EQ(video, "h264," + std::to_string(kWidth) + "," + std::to_string(kHeight) + "\n");
        EXPECT_EQ(probeStream(rec, "a:0", "codec_name,sample_rate,channels"), "aac,44100,1\n");
        std::string detail;
        EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
        EXPECT_EQ(decodeErrors(rec), "");
    }

    std::unique_ptr<testpeers::QuicTestServer> startRelay(kelptest::QuicTestCa& ca) {
        testpeers::QuicTestServer::Options o;
        o.mode = testpeers::QuicTestServer::Mode::Relay;
        o.relayPort = nginx_->rtmpPort();
        return ca.server(o);
    }
    // Starts a session on `url`, which the dispatch service sends over QUIC to `relay`, and
    // checks what nginx recorded of `stream`.
    void publishOverQuic(const std::string& url, std::shared_ptr<ZMDnsManager> dns, testpeers::QuicTestServer& relay,
                         const std::string& stream) {
        auto s = make(std::move(dns));
        ASSERT_EQ(start(*s, url), RVStreamStartFeedbackSuccess);
        EXPECT_TRUE(s->rtmpSession()->determinedQuicEnable());
        EXPECT_EQ(s->rtmpSession()->quicPort(), relay.port());
        EXPECT_EQ(relay.handshakesCompleted(), 1u);
        publishAndStop(*s, std::chrono::milliseconds(2000));
        expectRecording(stream);
    }

    std::unique_ptr<NginxRtmp> nginx_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    MediaPusher pusher_;
};

}  // namespace

TEST_F(SessionPublish, ApplicationPicturesAndAToneAreRecordedByNginx) {
    auto s = make();
    s->setStatusUpdateInterval(1);
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "cam")), RVStreamStartFeedbackSuccess);
    EXPECT_TRUE(s->isRunning());
    EXPECT_TRUE(s->h264Encoder());
    EXPECT_TRUE(s->aacEncoder());
    // While it publishes: the idle timer is held off, and the adaptation's collector is fed
    // by this session's RTMP session.
    EXPECT_TRUE(testsupport::waitFor([] { return platform::IdleTimer::isDisabled(); }));
    EXPECT_EQ(s->adaptiveQualityManager()->collector()->sendingBuffer(), s->rtmpSession()->sendingBuffer());

    publishAndStop(*s, std::chrono::milliseconds(3000));
    EXPECT_GT(pusher_.picturesTaken.load(), kFps);
    EXPECT_GT(pusher_.audioTaken.load(), 60);
    EXPECT_TRUE(delegate_->has("status")) << "the RTMP session's status reaches the delegate while it publishes";
    EXPECT_EQ(delegate_->withoutStatus(), (std::vector<std::string>{"state:1", "state:2", "state:3", "state:4"}));
    EXPECT_TRUE(delegate_->onExpectedQueue());
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(s->h264Encoder()) << "a stop releases the encoders";
    EXPECT_TRUE(testsupport::waitFor([] { return !platform::IdleTimer::isDisabled(); }));
    // A picture after the stop is refused.
    std::atomic<int> late{-1};
    s->pushPixelBuffer(encodertest::patternFrame(kWidth, kHeight, 0), [&](bool taken) { late = taken; });
    EXPECT_EQ(late.load(), 0);
    expectRecording("cam");
}

TEST_F(SessionPublish, ASecondStartAnswersTwoAndTheDelegateQueueCarriesEverything) {
    auto queue = platform::DispatchQueue::create("test.delegate");
    delegate_ = std::make_shared<RecordingDelegate>("test.delegate");
    auto s = make();
    s->setDelegateQueue(queue);
    std::atomic<bool> onQueue{false};
    std::atomic<int> code{-1};
    s->startWithPushURL(nginx_->rtmpUrl(NginxRtmp::kLiveApp, "twice"), [&](int c) {
        onQueue = queue->isCurrent();
        code = c;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }));
    ASSERT_EQ(code.load(), RVStreamStartFeedbackSuccess);
    EXPECT_TRUE(onQueue.load());
    EXPECT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "other")), RVStreamStartFeedbackAlreadyRunning);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "twice"));
    EXPECT_FALSE(nginx_->isPublishing(NginxRtmp::kLiveApp, "other"));
    s->stop(true);
    EXPECT_TRUE(delegate_->waitFor("state:4"));
    EXPECT_TRUE(testsupport::waitFor([&] { return !s->rtmpSession(); })) << "a stop with destroy releases it";
    EXPECT_TRUE(delegate_->onExpectedQueue());
    EXPECT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "again")), RVStreamStartFeedbackRTMPSessionRefused);
}

TEST_F(SessionPublish, ARestartMovesTheStreamToAnotherUrl) {
    auto s = make();
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "first")), RVStreamStartFeedbackSuccess);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "first"));
    std::atomic<int> restarted{-1};
    s->restartWithPushURL(platform::URL::parse(nginx_->rtmpUrl(NginxRtmp::kLiveApp, "second")),
                          [&](int code) { restarted = code; });
    ASSERT_TRUE(testsupport::waitFor([&] { return restarted.load() != -1; }));
    EXPECT_EQ(restarted.load(), RVStreamStartFeedbackSuccess);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "second"));
    EXPECT_FALSE(nginx_->isPublishing(NginxRtmp::kLiveApp, "first"));
    EXPECT_EQ(s->pushURL()->toString(), nginx_->rtmpUrl(NginxRtmp::kLiveApp, "second"));
    ASSERT_TRUE(delegate_->waitFor("state:2"));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return delegate_->withoutStatus() ==
               std::vector<std::string>{"state:1", "state:2", "state:3", "state:4", "state:1", "state:2"};
    })) << testing::PrintToString(delegate_->events());
    EXPECT_TRUE(s->isRunning());
}

// The application lets go of a publishing session without stopping it: the connection closes.
TEST_F(SessionPublish, ASessionLetGoWhilePublishingClosesItsConnection) {
    auto s = make();
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "dropped")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "dropped"));
    std::weak_ptr<RVStreamingSession> weak = s;
    s.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }));
    EXPECT_TRUE(testsupport::waitFor([&] { return !nginx_->isPublishing(NginxRtmp::kLiveApp, "dropped"); }));
}

// A refused connection: feedback 4, the error to the delegate, state 6; the remote address
// the session reports is its own connection's, not the process's last one.
TEST_F(SessionPublish, AClosedPortAnswersFourAndEndsInTheErrorState) {
    auto good = make();
    ASSERT_EQ(start(*good, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "good")), RVStreamStartFeedbackSuccess);
    EXPECT_EQ(good->rtmpSession()->remoteIp(), "127.0.0.1");

    auto failing = RVStreamingSession::create(smallVideo(), monoAudio(), std::nullopt);
    auto failed = std::make_shared<RecordingDelegate>();
    failing->setDelegate(failed);
    const uint16_t closed = testsupport::freePort();
    EXPECT_EQ(start(*failing, "rtmp://127.0.0.2:" + std::to_string(closed) + "/live/x?key=secret"),
              RVStreamStartFeedbackConnectFailed);
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const auto& e : failed->events()) {
            if (e.rfind("error:rova.error.rtmp:", 0) == 0) return true;
        }
        return false;
    })) << testing::PrintToString(failed->events());
    EXPECT_EQ(failed->events().front(), "state:1");
    EXPECT_EQ(failing->streamState(), RVStreamStateError);
    EXPECT_FALSE(failing->isRunning());
    EXPECT_EQ(failing->rtmpSession()->remoteIp(), "127.0.0.2");
    EXPECT_EQ(ROVA_RTMP_GetRemoteIp(), "127.0.0.2") << "the process-wide value moved on";
    EXPECT_EQ(good->rtmpSession()->remoteIp(), "127.0.0.1") << "each session keeps its own";
    // The failed start does not keep the idle timer off, the good one still does.
    EXPECT_TRUE(platform::IdleTimer::isDisabled());
    good->stop();
    EXPECT_TRUE(testsupport::waitFor([] { return !platform::IdleTimer::isDisabled(); }));
}

// A host name: the session adds it as "domain", dnsmasq gives its address, and nginx sees the
// name as the connection's tcUrl host (the RTMP library takes "domain" out of the stream name)
// and the session's flash version.
TEST_F(SessionPublish, AHostNameResolvedThroughDnsmasqReachesNginx) {
    testpeers::Dnsmasq dnsmasq;
    auto dns = ZMDnsManager::create({ZMResolver::create(dnsmasq.address(), dnsmasq.port())}, ZMNetworkInfo::normal());
    auto s = make(dns);
    const std::string url = "rtmp://ingest.test:" + std::to_string(nginx_->rtmpPort()) + "/" + NginxRtmp::kAuthApp +
                            "/named?key=" + nginx_->publishKey();
    ASSERT_EQ(start(*s, url), RVStreamStartFeedbackSuccess) << nginx_->errorLog();
    EXPECT_EQ(s->rtmpSession()->pushURL()->toString(),
              "rtmp://127.0.0.1:" + std::to_string(nginx_->rtmpPort()) + "/auth/named?key=" + nginx_->publishKey() +
                  "&domain=ingest.test");
    EXPECT_EQ(s->rtmpSession()->remoteIp(), "127.0.0.1");
    s->stop();
    EXPECT_TRUE(delegate_->waitFor("state:4"));
    const std::string access = testsupport::readFile(nginx_->directory() + "/logs/access.log");
    EXPECT_NE(access.find("/on_publish?"), std::string::npos) << access;
    EXPECT_NE(access.find("tcurl=rtmp://ingest.test:" + std::to_string(nginx_->rtmpPort()) + "/auth&"),
              std::string::npos)
        << access;
    EXPECT_NE(access.find("name=named&"), std::string::npos) << access;
    // nginx keeps the first 31 characters of the flash version.
    EXPECT_NE(access.find("flashver=FMLE/3.0%20(compatible%3B%20rivulet-g&"), std::string::npos) << access;
}

// The dispatch service names a QUIC port for the push URL's domain: the session publishes
// over QUIC to it, through the relay into nginx.
TEST_F(SessionPublish, TheDispatchChosenQuicPortPublishesThroughTheRelay) {
    kelptest::QuicTestCa ca;
    auto relay = startRelay(ca);
    auto dispatch = std::make_shared<FakeDispatch>();
    // A real dispatch service answers with an address of one of its lines.
    dispatch->answer = [](const platform::URL& u) { return u.withHost("127.0.0.1"); };
    dispatch->quic = RVPublishQuicConfig{RVPublishQuicConfig::kModeAlways, relay->port(), 1};
    ScopedDispatch scoped(dispatch);

    const std::string url = "rtmp://localhost:" + std::to_string(nginx_->rtmpPort()) + "/live/quic";
    publishOverQuic(url, nullptr, *relay, "quic");
    EXPECT_EQ(dispatch->quicAsked(), std::vector<std::string>{url}) << "asked with the URL before resolution";
}

namespace {

// The same with the process's own dispatch client (the session's default) asking the HTTPS
// test peer as its dispatch service. The client is made once per process from the settings
// of that moment, so they are set before the environment starts it.
class SessionPublishRealDispatch : public SessionPublish {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        service_ = std::make_unique<testpeers::HttpsTestServer>();
        platform::Application::shared()->setDocumentsDirectory(documents_.path());
        platform::Settings::setCurrent(
            platform::Settings{.dispatchURL = service_->baseURL(), .extraCAFile = service_->caFile()});
        SessionPublish::SetUp();
        if (RVVeskPublish::sharedInstance()->server() != service_->baseURL()) {
            GTEST_SKIP() << "the dispatch client was made by an earlier test of this process";
        }
    }
    void TearDown() override {
        SessionPublish::TearDown();
        platform::Settings::setCurrent({});
    }

    testsupport::TempDir documents_{"tidecast-documents"};
    std::unique_ptr<testpeers::HttpsTestServer> service_;
};

}  // namespace

TEST_F(SessionPublishRealDispatch, TheDispatchChosenQuicPortPublishesThroughTheRelay) {
    kelptest::QuicTestCa ca;
    auto relay = startRelay(ca);
    const std::string port = std::to_string(relay->port());
    service_->reply("POST", "/v2/config",
                    {200,
                     {{"Content-Type", "application/json"}},
                     R"({"ttl": 600, "publishLines": {"localhost": ["127.0.0.1"]},
                         "config": {"localhost": {"publishQuic": 1, "quicPort": [)" + port + ", " + port + "]}}}"});
    // The relay's certificate names localhost; the session's own resolver finds its address.
    const std::string url = "rtmp://localhost:" + std::to_string(nginx_->rtmpPort()) + "/live/vesk";

    // The client learns the domain's settings from the service the first time it is asked.
    auto client = RVVeskPublish::sharedInstance();
    ASSERT_TRUE(RVPublishDispatch::shared()->enable()) << "the session's default is the process's client";
    EXPECT_EQ(RVPublishDispatch::shared()->query(*platform::URL::parse(url))->toString(), url);
    ASSERT_TRUE(testsupport::waitFor([&] { return client->quicConfigForURL(*platform::URL::parse(url)).has_value(); }));
    const auto config = service_->waitForRequest("POST", "/v2/config");
    ASSERT_TRUE(config);
    EXPECT_NE(config->body.find("localhost"), std::string::npos) << config->body;

    publishOverQuic(url, nullptr, *relay, "vesk");
}
