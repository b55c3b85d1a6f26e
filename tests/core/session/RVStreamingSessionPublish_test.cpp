// The streaming session against real peers: application pictures and a tone published to
// nginx-rtmp and checked in its recording, every push form in one recording, the gates of a
// connected session, a host name resolved through dnsmasq, QUIC to the port the dispatch
// service chose (through the QUIC relay into nginx; a scripted service and the process's own
// dispatch client asking the HTTPS peer), and a refused connection with its error path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "../../encode/EncoderTestSupport.h"
#include "AudioSignals.h"
#include "DnsPeer.h"
#include "HttpsTestServer.h"
#include "LogCapture.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "platform/runtime/RVUptime.h"
#include "encode/RVH264Packetizer.h"
#include "platform/dns/ZMResolver.h"
#include "dispatch/RVVeskPublish.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/IdleTimer.h"
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/media/AudioFormat.h>
#include <tidecast/platform/media/SampleBuffer.h>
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
    // A clean run logs no error, the RTMP library's lines and the encoders' included.
    LogCapture log;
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
    EXPECT_EQ(log.take(" [E] "), 0u);
}

// PCM that arrives in bursts (a render thread catching up after a late wake) goes out
// spaced by its samples: one AAC frame's time apart, never stamped together. (A session
// with audio alone: with video its audio would wait for a picture.)
TEST_F(SessionPublish, AudioArrivingInBurstsKeepsTheSpacingOfItsSamples) {
    auto s = RVStreamingSession::create(std::nullopt, monoAudio(), std::nullopt);
    s->setDelegate(delegate_);
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "bursts")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate_->waitFor("state:2"));
    const auto asbd = platform::linearPCMDescription(kSampleRate, 1, 16);
    constexpr int kBuffersPerBurst = 8;
    constexpr int kBursts = 12;
    std::atomic<int> taken{0};
    const auto begin = std::chrono::steady_clock::now();
    for (int burst = 0; burst < kBursts; ++burst) {
        // Each burst when its audio has been captured: it arrives at once, as a late wake's.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(burst + 1) * kBuffersPerBurst *
                                                                         kFramesPerBuffer * 1'000'000 / kSampleRate));
        for (int i = 0; i < kBuffersPerBurst; ++i) {
            const size_t first = (size_t(burst) * kBuffersPerBurst + i) * kFramesPerBuffer;
            auto pcm = testsupport::makeTones(kSampleRate, 1, kFramesPerBuffer, {{440.0}}, 0.25, first);
            const platform::AudioBuffer buffer{1, uint32_t(pcm.size() * 2), pcm.data()};
            s->pushAudioBuffer(buffer, asbd, [&](bool t) { taken += t; });
        }
    }
    // Every buffer reached the encoder (each answers once it did), then its frames left.
    EXPECT_TRUE(testsupport::waitFor([&] { return taken.load() == kBursts * kBuffersPerBurst; })) << taken.load();
    const auto rtmp = s->rtmpSession();
    EXPECT_TRUE(testsupport::waitFor([&] { return rtmp->sendingBuffer()->isEmpty() && !rtmp->isSending(); }));
    s->stop();
    EXPECT_TRUE(delegate_->waitFor("state:4"));

    ASSERT_TRUE(recordingDone(*nginx_, "bursts")) << nginx_->statXml();
    std::vector<uint32_t> stamps;
    for (const auto& t : testsupport::readFlvFile(nginx_->recordingPath("bursts")))
        if (t.isAudio() && !t.isSequenceHeader()) stamps.push_back(t.timestamp);
    ASSERT_GT(stamps.size(), size_t(kBursts * kBuffersPerBurst / 2));
    // 1024 frames at 44100 Hz last 23.2 ms: whole milliseconds 23 or 24 apart, or down to
    // three quarters of that while the first burst's stamps, anchored when it arrived, come
    // back to the clock (from the second frame on: the first goes out at 1 ms, a track's
    // stamps starting above 0).
    for (size_t i = 2; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], 17u) << "frames " << i - 1 << " and " << i << " at " << stamps[i] << " ms";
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

// A refused connection: feedback 4, the error to the delegate, state 6 (without a state
// callback); the remote address the session reports is its own connection's, not the
// process's last one. A stop then releases the encoders the failed start had set up.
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
    EXPECT_FALSE(failed->has("state:6"));
    EXPECT_EQ(failing->streamState(), RVStreamStateError);
    EXPECT_FALSE(failing->isRunning());
    EXPECT_EQ(failing->rtmpSession()->remoteIp(), "127.0.0.2");
    EXPECT_EQ(ROVA_RTMP_GetRemoteIp(), "127.0.0.2") << "the process-wide value moved on";
    EXPECT_EQ(good->rtmpSession()->remoteIp(), "127.0.0.1") << "each session keeps its own";
    // The failed start does not keep the idle timer off, the good one still does.
    EXPECT_TRUE(platform::IdleTimer::isDisabled());
    good->stop();
    EXPECT_TRUE(testsupport::waitFor([] { return !platform::IdleTimer::isDisabled(); }));

    EXPECT_TRUE(failing->h264Encoder() && failing->aacEncoder());
    failing->stop();
    EXPECT_TRUE(testsupport::waitFor([&] { return !failing->h264Encoder() && !failing->aacEncoder(); }));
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

// ---- every push form ----------------------------------------------------------------------------

namespace {

constexpr int kLeftTone = 440;
constexpr int kRightTone = 1000;
constexpr double kSegmentSeconds = 0.4;
constexpr char kCaption[] = "tidecast caption";

// 16-bit stereo PCM, labelled big-endian or not.
platform::AudioStreamBasicDescription stereo16(double rate, bool bigEndianFlag) {
    auto asbd = platform::linearPCMDescription(rate, 2, 16);
    if (bigEndianFlag) asbd.mFormatFlags |= platform::kAudioFormatFlagIsBigEndian;
    return asbd;
}

// Left 440 Hz, right 1000 Hz, continuing from `startFrame`, as bytes in either order.
std::vector<uint8_t> stereoTone(int rate, size_t frames, size_t startFrame, bool bigEndian) {
    const auto pcm = testsupport::makeTones(rate, 2, frames, {{kLeftTone}, {kRightTone}}, 0.25, startFrame);
    std::vector<uint8_t> bytes(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const auto v = static_cast<uint16_t>(pcm[i]);
        bytes[2 * i + (bigEndian ? 1 : 0)] = uint8_t(v & 0xFF);
        bytes[2 * i + (bigEndian ? 0 : 1)] = uint8_t(v >> 8);
    }
    return bytes;
}

// A presentation time far from the session clock: the session stamps with its own.
const platform::SampleTime kForeignTime = platform::SampleTime::make(3600LL * 48000, 48000);

// Pictures alternating between the pixel-buffer and sample-buffer forms, and audio going
// through the forms one segment each: the PCM-buffer forms, big-endian sample buffers at the
// encoded rate (by the format, then by the mode), and sample buffers at 48000 Hz for the
// converter (little-endian by the channel's mode, big-endian data said little-endian by the
// mode, big-endian by the format), then the PCM-buffer form again. All of it is one tone
// per side, continuous in time.
struct EveryFormPusher {
    std::atomic<int> picturesTaken{0};
    std::atomic<int> audioAnswers{0};
    std::atomic<int> audioTaken{0};
    int audioAsked = 0;
    static constexpr int kSegments = 8;

    void run(RVStreamingSession& session) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(int(kSegments * kSegmentSeconds * 1000));
        std::thread camera([&] {
            for (int i = 0;; ++i) {
                const auto due = start + std::chrono::milliseconds(i * 1000 / kFps);
                if (due >= end) break;
                std::this_thread::sleep_until(due);
                auto frame = encodertest::patternFrame(kWidth, kHeight, i);
                auto sample = platform::SampleBuffer::createForImageBuffer(frame, {});
                auto taken = [this](bool t) {
                    if (t) ++picturesTaken;
                };
                switch (i % 4) {
                    case 0: session.pushPixelBuffer(frame, taken); break;
                    case 1: session.pushVideoSampleBuffer(sample, taken); break;
                    case 2: session.pushPixelBuffer(frame); break;
                    default: session.pushVideoSampleBuffer(sample); break;
                }
            }
        });
        std::thread microphone([&] {
            auto answer = [this](bool t) {
                ++audioAnswers;
                if (t) ++audioTaken;
            };
            double position = 0;  // seconds of tone pushed
            uint64_t ownTime = 0;  // the last time given to a buffer
            for (;;) {
                const int segment = int(position / kSegmentSeconds);
                if (segment >= kSegments) break;
                const int rate = segment >= 4 && segment <= 6 ? 48000 : 44100;
                const auto first = size_t(std::llround(position * rate));
                position = double(first + kFramesPerBuffer) / rate;
                std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(position * 1e6)));
                const bool bigEndian = segment == 2 || segment == 3 || segment == 6;
                auto bytes = stereoTone(rate, kFramesPerBuffer, first, bigEndian);
                // Big-endian data labelled little-endian, and the other way round: the mode says.
                const bool labelledBig = segment == 2 || segment == 5 || segment == 6;
                const auto asbd = stereo16(rate, labelledBig);
                const platform::AudioBuffer buffer{2, uint32_t(bytes.size()), bytes.data()};
                auto sample = platform::SampleBuffer::createForAudio(asbd, bytes, kFramesPerBuffer, kForeignTime);
                if (segment != 2) ++audioAsked;  // segment 2 uses the form without a completion
                switch (segment) {
                    case 0:
                    case 7: session.pushAudioBuffer(buffer, asbd, answer); break;
                    case 1: {
                        // The time of the push, but never closer to the last one than the
                        // buffer lasts (as a capture clock gives it): on a loaded machine a
                        // burst of late pushes would otherwise carry one time. The first one
                        // leads by 0.1 s: the samples before it were stamped from the moment
                        // the audio queue took the first of them, later than its push.
                        ownTime = ownTime == 0 ? getUptimeInMilliseconds() - session.timeBase() + 100
                                               : std::max<uint64_t>(getUptimeInMilliseconds() - session.timeBase(),
                                                                    ownTime + kFramesPerBuffer * 1000 / rate);
                        const auto t = uint32_t(ownTime);
                        session.pushAudioBuffer(buffer, asbd, RVMetaData(t, t), kRVAudioChannelDefault, answer);
                        break;
                    }
                    case 2: session.pushAudioSampleBuffer(sample); break;
                    case 3: session.pushAudioSampleBuffer(sample, RVStreamingSession::RVAudioEndianModeAlways, answer); break;
                    case 4: session.pushAudioSampleBuffer(sample, kRVAudioChannelDefault, answer); break;
                    case 5:
                        session.pushAudioSampleBuffer(sample, kRVAudioChannelDefault,
                                                      RVStreamingSession::RVAudioEndianModeNever, answer);
                        break;
                    default: session.pushAudioSampleBuffer(sample, answer); break;
                }
            }
        });
        camera.join();
        microphone.join();
    }
};

// True when the tag's body holds our SEI user data with `text`.
bool carriesText(const testsupport::FlvFileTag& tag, const std::string& text) {
    const std::string body(tag.body.begin(), tag.body.end());
    const std::string uuid(std::begin(RVH264Packetizer::kSEIUserDataUUID), std::end(RVH264Packetizer::kSEIUserDataUUID));
    return body.find(uuid + text) != std::string::npos;
}

bool isPicture(const testsupport::FlvFileTag& tag) { return tag.isVideo() && tag.body.size() > 1 && tag.body[1] == 1; }

}  // namespace

TEST_F(SessionPublish, EveryPushFormReachesOneRecordingOnTheSessionClock) {
    auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                        RVAudioStreamingConfiguration(44100, 2, 0, 128000, {kRVAudioChannelDefault}),
                                        std::nullopt);
    s->setDelegate(delegate_);
    // Before the stream connects: it waits for the first accepted picture.
    s->pushSEIMessage(std::string(kCaption), 1);
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "forms")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate_->waitFor("state:2"));
    EveryFormPusher pusher;
    pusher.run(*s);
    EXPECT_TRUE(testsupport::waitFor([&] { return pusher.audioAnswers.load() == pusher.audioAsked; }));
    EXPECT_FALSE(s->isNeedSendSEI());
    const auto rtmp = s->rtmpSession();
    EXPECT_TRUE(testsupport::waitFor([&] { return rtmp->sendingBuffer()->isEmpty() && !rtmp->isSending(); }));
    s->stop();
    EXPECT_TRUE(delegate_->waitFor("state:4"));
    EXPECT_EQ(pusher.audioTaken.load(), pusher.audioAsked) << "no audio of a connected stream is refused";
    EXPECT_GT(pusher.picturesTaken.load(), kFps / 2);

    ASSERT_TRUE(recordingDone(*nginx_, "forms")) << nginx_->statXml();
    const std::string rec = nginx_->recordingPath("forms");
    EXPECT_EQ(probeStream(rec, "v:0", "codec_name,width,height"), "h264,320,240\n");
    EXPECT_EQ(probeStream(rec, "a:0", "codec_name,sample_rate,channels"), "aac,44100,2\n");
    std::string detail;
    EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");

    // The text rides on the first picture only (repeat 1); both tracks start together on the
    // session clock, whatever time the sample buffers carried.
    const auto tags = testsupport::readFlvFile(rec);
    std::vector<size_t> captioned;
    std::optional<uint32_t> firstPicture, firstAudio;
    size_t pictures = 0;
    for (const auto& t : tags) {
        if (isPicture(t)) {
            if (!firstPicture) firstPicture = t.timestamp;
            if (carriesText(t, kCaption)) captioned.push_back(pictures);
            ++pictures;
        }
        if (t.isAudio() && !t.isSequenceHeader() && !firstAudio) firstAudio = t.timestamp;
    }
    EXPECT_EQ(captioned, std::vector<size_t>{0});
    ASSERT_TRUE(firstPicture && firstAudio);
    EXPECT_LT(std::abs(int64_t(*firstPicture) - int64_t(*firstAudio)), 250)
        << "picture at " << *firstPicture << " ms, audio at " << *firstAudio << " ms";

    // Each side keeps its tone through every form: a wrong byte order is noise, a frame
    // reversed as a whole swaps the sides, a wrong rate moves the tone.
    const auto decoded = testsupport::decodeAudioWithFfmpeg(rec);
    const auto left = testsupport::channelOf(decoded, 2, 0);
    const auto right = testsupport::channelOf(decoded, 2, 1);
    const size_t window = size_t(kSampleRate * kSegmentSeconds);
    ASSERT_GE(left.size(), window * 7);
    // Windows overlapping by half; the first and the last hold the encoder's start and end.
    for (size_t from = window / 2; from + window * 3 / 2 <= left.size(); from += window / 2) {
        const std::span<const double> l(left.data() + from, window), r(right.data() + from, window);
        EXPECT_GT(testsupport::toneShare(l, kLeftTone, kSampleRate), 0.9) << "left at " << double(from) / kSampleRate << " s";
        EXPECT_GT(testsupport::toneShare(r, kRightTone, kSampleRate), 0.9) << "right at " << double(from) / kSampleRate << " s";
    }

    // Where the pushed rate changes (44100 to 48000 Hz through the session's converter, and
    // back to PCM that does not go through it) no sample is lost: each tone keeps its phase
    // across the change (a gap of n samples would turn the 440 Hz tone by n x 0.063 rad and
    // the 1000 Hz one by n x 0.14 rad). The recording starts where the first picture met
    // the audio, later on a loaded machine, so those places are found from its end (the
    // pushed end, give or take the frame the encoder still held there).
    const double pushed = EveryFormPusher::kSegments * kSegmentSeconds;
    const double shift = pushed - double(left.size()) / kSampleRate;
    // The tone's phase in x[from, from + n) against a tone starting at sample 0.
    auto phase = [](const std::vector<double>& x, size_t from, size_t n, double f) {
        double c = 0, s = 0;
        for (size_t i = from; i < from + n; ++i) {
            c += x[i] * std::cos(2 * std::numbers::pi * f * double(i) / kSampleRate);
            s += x[i] * std::sin(2 * std::numbers::pi * f * double(i) / kSampleRate);
        }
        return std::atan2(s, c);
    };
    const auto near = size_t(0.06 * kSampleRate), span = size_t(0.06 * kSampleRate);
    for (const int segment : {4, 7}) {
        const auto at = size_t(std::llround((segment * kSegmentSeconds - shift) * kSampleRate));
        ASSERT_GT(at, near + span);
        ASSERT_LT(at + near + span, left.size());
        for (const auto& [x, f] : {std::pair{&left, double(kLeftTone)}, std::pair{&right, double(kRightTone)}}) {
            const double turned = std::remainder(phase(*x, at + near, span, f) - phase(*x, at - near - span, span, f),
                                                 2 * std::numbers::pi);
            EXPECT_LT(std::abs(turned), 0.2) << "the " << f << " Hz tone turned by " << turned << " rad where segment "
                                             << segment << " starts";
        }
    }
}

// What a connected session refuses and why, on the thread where it refuses; and PCM at
// rates that snap to another encoded rate (16000 Hz to 22050 Hz, 44100 Hz), each of which
// moves the encoded rate with one reload, one restart and at most one warning however many
// buffers follow, and at one that snaps to the encoded rate (32000 Hz), which reloads nothing.
TEST_F(SessionPublish, AConnectedSessionRefusesWhatItCannotTakeAndReloadsOnceForAnotherRate) {
    auto s = make();
    ASSERT_EQ(start(*s, nginx_->rtmpUrl(NginxRtmp::kLiveApp, "gates")), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate_->waitFor("state:2"));
    LogCapture log;

    // A frame pushed from inside the completion of the one before is still in flight.
    std::atomic<int> outer{-1}, inner{-1};
    s->pushPixelBuffer(encodertest::patternFrame(kWidth, kHeight, 0), [&](bool taken) {
        s->pushPixelBuffer(encodertest::patternFrame(kWidth, kHeight, 1), [&](bool t) { inner = t; });
        outer = taken;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return outer.load() != -1 && !s->isPixelBufferPushing(); }));
    EXPECT_EQ(outer.load(), 1);
    EXPECT_EQ(inner.load(), 0);
    EXPECT_EQ(log.count("[W]", "cannot push pixelbuffer since last pixelbuffer is still on going", "Rova-Streaming"), 1u);
    EXPECT_EQ(s->busyEncoderRefusedPictureCount(), 1u);
    // A null frame is refused without leaving a frame in flight.
    std::atomic<int> none{-1}, next{-1};
    s->pushPixelBuffer(nullptr, [&](bool t) { none = t; });
    EXPECT_EQ(none.load(), 0);
    // A format no encoder reads is refused at the door, with one warning however often.
    for (int i = 0; i < 3; ++i) {
        std::atomic<int> rgba{-1};
        s->pushPixelBuffer(platform::PixelBuffer::create(platform::fourCharCode("RGBA"), kWidth, kHeight),
                           [&](bool t) { rgba = t; });
        EXPECT_EQ(rgba.load(), 0);
    }
    EXPECT_FALSE(s->isPixelBufferPushing());
    EXPECT_EQ(log.count("[W]", "will not push pixelbuffer since its pixel format 'RGBA' is not encoded", "Rova-Streaming"),
              1u);
    EXPECT_EQ(s->busyEncoderRefusedPictureCount(), 1u) << "refused for another reason than a busy encoder";
    s->pushPixelBuffer(encodertest::patternFrame(kWidth, kHeight, 2), [&](bool t) { next = t; });
    EXPECT_TRUE(testsupport::waitFor([&] { return next.load() == 1; }));

    // Audio: each refusal answers NO where it happens (the audio queue for sample buffers).
    const auto mono = platform::linearPCMDescription(kSampleRate, 1, 16);
    std::vector<int16_t> pcm(kFramesPerBuffer);
    const platform::AudioBuffer buffer{1, uint32_t(pcm.size() * 2), pcm.data()};
    auto sample = [](const platform::AudioStreamBasicDescription& asbd) {
        return platform::SampleBuffer::createForAudio(asbd, std::vector<uint8_t>(kFramesPerBuffer * asbd.mBytesPerFrame * 2),
                                                      kFramesPerBuffer, {});
    };
    auto planar = platform::linearPCMDescription(kSampleRate, 2, 16, false, true);
    auto noRate = mono;
    noRate.mSampleRate = 1e-300;
    auto nanRate = mono;
    nanRate.mSampleRate = std::numeric_limits<double>::quiet_NaN();
    auto packed24 = platform::linearPCMDescription(48000, 2, 16);
    packed24.mBitsPerChannel = 24;
    packed24.mBytesPerFrame = packed24.mBytesPerPacket = 6;
    struct Case {
        const char* what;
        std::function<void(RVStreamingSession::PushCompletion)> push;
        const char* label;
        std::string logged;
        const char* queue;  // where the answer comes ("" the caller's thread)
    };
    const std::vector<Case> cases = {
        {"an unregistered channel",
         [&](auto c) { s->pushAudioBuffer(buffer, mono, RVMetaData(0, 0), kRVAudioChannelApp, c); }, "[W]",
         "will not push audio buffer since channel [rova.streaming.audio.channel.app] is not registerred.", ""},
        {"an unregistered channel's sample buffer",
         [&](auto c) { s->pushAudioSampleBuffer(sample(mono), kRVAudioChannelApp, c); }, "[W]",
         "will not push audio buffer since channel [rova.streaming.audio.channel.app] is not registerred.",
         RVStreamingSession::kAudioQueueLabel},
        {"a buffer without a format", [&](auto c) { s->pushAudioBuffer(buffer, {}, c); }, "[V]",
         "cannot push audio buffer when stream state is: 2", ""},
        // No time follows from such a rate (1e-300 Hz would make a buffer last for ever).
        {"a rate that is no rate", [&](auto c) { s->pushAudioBuffer(buffer, noRate, c); }, "[W]",
         "will not push audio buffer since its sample rate (1e-300 Hz) is not usable", ""},
        {"a stamped buffer at a rate that is no rate",
         [&](auto c) { s->pushAudioBuffer(buffer, nanRate, RVMetaData(0, 0), kRVAudioChannelDefault, c); }, "[W]",
         "will not push audio buffer since its sample rate (nan Hz) is not usable", ""},
        {"a sample buffer at a rate that is no rate", [&](auto c) { s->pushAudioSampleBuffer(sample(noRate), c); },
         "[W]", "will not push audio sample buffer since its sample rate (1e-300 Hz) is not usable",
         RVStreamingSession::kAudioQueueLabel},
        {"two channels in separate buffers", [&](auto c) { s->pushAudioSampleBuffer(sample(planar), c); }, "[E]",
         "will not push audio since it comes in 2 buffers; only one buffer of interleaved audio is taken",
         RVStreamingSession::kAudioQueueLabel},
        {"a format the converter cannot read", [&](auto c) { s->pushAudioSampleBuffer(sample(packed24), c); }, "[W]",
         "audio conversion failed, 6144 bytes of audio dropped:", RVStreamingSession::kAudioQueueLabel},
    };
    for (const auto& c : cases) {
        log.clear();
        std::atomic<int> answer{-1};
        std::atomic<bool> rightThread{false};
        const auto caller = std::this_thread::get_id();
        const std::string queue = c.queue;
        c.push([&, queue](bool taken) {
            const auto q = platform::DispatchQueue::current();
            rightThread = queue.empty() ? std::this_thread::get_id() == caller : q && q->label() == queue;
            answer = taken;
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return answer.load() != -1; })) << c.what;
        EXPECT_EQ(answer.load(), 0) << c.what;
        EXPECT_TRUE(rightThread.load()) << c.what;
        EXPECT_EQ(log.count(c.label, c.logged, "Rova-Streaming"), 1u) << c.what;
    }

    // Another rate. One that snaps to another encoded rate makes the configuration take the
    // snapped rate (with the configuration's warning where the rate had to be snapped), and
    // the reload restarts the stream, once for each such source rate: buffers at that rate
    // on the new connection reload and warn no more, and a rate that snaps to the encoded one
    // is only resampled. A rate seen before reloads once again when it comes back.
    struct RateStep {
        double rate;
        uint64_t encoded;  // the configuration's rate afterwards
        bool restarts;
        size_t warnings;
    };
    const RateStep steps[] = {
        {16000, 22050, true, 1},
        {44100, 44100, true, 0},
        {32000, 44100, false, 0},
        {16000, 22050, true, 1},
    };
    std::vector<std::string> states = {"state:1", "state:2"};
    for (const RateStep& step : steps) {
        SCOPED_TRACE(step.rate);
        log.clear();
        const auto format = platform::linearPCMDescription(step.rate, 1, 16);
        std::atomic<int> first{-1};
        s->pushAudioBuffer(buffer, format, [&](bool t) { first = t; });
        ASSERT_TRUE(testsupport::waitFor([&] { return first.load() != -1; }));
        if (step.restarts) states.insert(states.end(), {"state:3", "state:4", "state:1", "state:2"});
        ASSERT_TRUE(testsupport::waitFor([&] { return delegate_->withoutStatus() == states; }))
            << testing::PrintToString(delegate_->events());
        // A while of buffers at that rate, all taken on the connection the reload made.
        constexpr int kBuffers = 30;
        std::atomic<int> taken{0};
        for (int i = 0; i < kBuffers; ++i) s->pushAudioBuffer(buffer, format, [&](bool t) { taken += t; });
        EXPECT_TRUE(testsupport::waitFor([&] { return taken.load() == kBuffers; })) << taken.load();
        EXPECT_EQ(s->audioStreamingConfiguration()->encodedAudioSampleRate(), step.encoded);
        EXPECT_EQ(log.count("[D]", "reload config", "Rova-Streaming"), step.restarts ? 1u : 0u);
        EXPECT_EQ(log.count("[W]",
                            "the encoded sample rate " + std::to_string(int64_t(step.rate)) +
                                "Hz is not supported, it's converted to " + std::to_string(step.encoded) + "Hz",
                            "Rova-Params"),
                  step.warnings);
        EXPECT_EQ(log.take("is not supported"), step.warnings) << "no other rate was snapped";
        EXPECT_EQ(delegate_->withoutStatus(), states);
    }
    s->stop();
    states.insert(states.end(), {"state:3", "state:4"});
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate_->withoutStatus().size() >= states.size(); }));
    EXPECT_EQ(delegate_->withoutStatus(), states);
}
