// The session and the device's network: the transition table on a running stream with the
// reachability monitor driven by the test, the real monitor following routes that come and
// go in a network namespace of the test's own, and adaptation that lowers the bitrate on a
// throttled link and climbs back to the configured one when the link recovers. An answer of
// the application's callback that comes after a stop restarts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "Gate.h"
#include "PrivateNetwork.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "ThrottledTcpProxy.h"
#include "adapt/RVStreamDataCollector.h"
#include "platform/net/Reachability.h"
#include "publish/RTMPSessionNginxSupport.h"

using namespace sessiontest;
using platform::NetworkStatus;
using platform::Reachability;
using testpeers::NginxRtmp;

namespace {

constexpr auto kNone = NetworkStatus::NotReachable;
constexpr auto kWiFi = NetworkStatus::ReachableViaWiFi;
constexpr auto kWWAN = NetworkStatus::ReachableViaWWAN;

// The transitions an application's callback was asked about; it answers `restart`.
struct TransitionCallback {
    explicit TransitionCallback(bool restart) : restart(restart) {}
    bool restart;
    std::mutex mutex;
    std::vector<uint64_t> asked;
    std::atomic<bool> onMainQueue{true};
    RVStreamingSession::ConnectionChangeActionCallback callback() {
        return [this](uint64_t transition) {
            if (!platform::DispatchQueue::isMainThread()) onMainQueue = false;
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(transition);
            return restart;
        };
    }
    std::vector<uint64_t> transitions() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
};

class SessionNetwork : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        initEnv();
    }
    void TearDown() override { Reachability::setStatusForTesting(std::nullopt); }
};

}  // namespace

// The monitor (here told by the test) moves from one status to another while the stream
// runs: the transition, the statistics record, and the action by the table or the
// application's callback. A notification that shows nothing new does nothing.
TEST_F(SessionNetwork, TransitionsActByTheTable) {
    enum class Outcome { Nothing, Stop, Restart };
    enum class Callback { None, Declines, Restarts };
    struct Case {
        const char* name;
        NetworkStatus from;
        NetworkStatus to;
        bool monitor;
        bool running;
        Callback callback;
        uint64_t transition;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"losing Wi-Fi stops", kWiFi, kNone, true, true, Callback::None, 3, Outcome::Stop},
        {"losing cellular stops", kWWAN, kNone, true, true, Callback::None, 4, Outcome::Stop},
        {"Wi-Fi to cellular stops", kWiFi, kWWAN, true, true, Callback::None, 5, Outcome::Stop},
        {"cellular to Wi-Fi restarts", kWWAN, kWiFi, true, true, Callback::None, 6, Outcome::Restart},
        {"Wi-Fi appearing does nothing", kNone, kWiFi, true, true, Callback::None, 1, Outcome::Nothing},
        {"cellular appearing does nothing", kNone, kWWAN, true, true, Callback::None, 2, Outcome::Nothing},
        {"the same status again does nothing", kWiFi, kWiFi, true, true, Callback::None, 0, Outcome::Nothing},
        {"without monitoring nothing acts", kWiFi, kNone, false, true, Callback::None, 3, Outcome::Nothing},
        {"a stopped stream stays stopped", kWWAN, kWiFi, true, false, Callback::None, 6, Outcome::Nothing},
        {"the callback declines", kWiFi, kWWAN, true, true, Callback::Declines, 5, Outcome::Nothing},
        {"the callback restarts", kWiFi, kNone, true, true, Callback::Restarts, 3, Outcome::Restart},
        {"a stopped stream takes the default action", kWiFi, kNone, true, false, Callback::Restarts, 3,
         Outcome::Nothing},
    };
    NginxRtmp nginx;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reachability::setStatusForTesting(c.from);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                            monoAudio(), std::nullopt);
        s->setDelegate(delegate);
        s->setMonitorNetworkStateEnable(c.monitor);
        TransitionCallback callback(c.callback == Callback::Restarts);
        if (c.callback != Callback::None) s->setConnectionChangeActionCallback(callback.callback());
        Records network(RVQoSNetworkPostNotification, s->qos().get());
        const std::string stream = "net" + std::to_string(n++);
        if (c.running) {
            ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, stream))),
                      RVStreamStartFeedbackSuccess);
            ASSERT_TRUE(delegate->waitFor("state:2"));
        }

        Reachability::setStatusForTesting(c.to);
        // The monitor posts on the main queue; the session takes it to its own queue.
        platform::DispatchQueue::main()->sync([] {});
        switch (c.outcome) {
            case Outcome::Stop:
                ASSERT_TRUE(delegate->waitFor("state:4"));
                EXPECT_FALSE(s->isRunning());
                EXPECT_TRUE(testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, stream); }));
                break;
            case Outcome::Restart:
                ASSERT_TRUE(testsupport::waitFor([&] { return delegate->count("state:2") == 2; }))
                    << testing::PrintToString(delegate->events());
                EXPECT_EQ(delegate->withoutStatus(), (std::vector<std::string>{"state:1", "state:2", "state:3",
                                                                               "state:4", "state:1", "state:2"}));
                break;
            case Outcome::Nothing:
                // Behind the handling on the session queue: a start finds the stream as it was.
                if (c.callback == Callback::Declines) {
                    ASSERT_TRUE(testsupport::waitFor([&] { return !callback.transitions().empty(); }));
                }
                EXPECT_EQ(startAndWait(*s, std::nullopt),
                          c.running ? RVStreamStartFeedbackAlreadyRunning : RVStreamStartFeedbackInvalidURL);
                EXPECT_EQ(delegate->withoutStatus(), (c.running ? std::vector<std::string>{"state:1", "state:2"}
                                                                : std::vector<std::string>{}));
                break;
        }
        EXPECT_EQ(s->currentNetworkTransition(), c.transition);
        EXPECT_EQ(network.count(), c.transition == 0 ? 0u : 1u) << "a record for each real change";
        if (c.callback != Callback::None && c.running) {
            EXPECT_EQ(callback.transitions(), std::vector<uint64_t>{c.transition});
            EXPECT_TRUE(callback.onMainQueue.load());
        } else {
            EXPECT_TRUE(callback.transitions().empty());
        }
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// The application's callback is still deciding about a move from cellular to Wi-Fi when the
// application stops: its yes, coming after the stop, restarts nothing.
TEST_F(SessionNetwork, ANetworkAnswerAfterAStopRestartsNothing) {
    NginxRtmp nginx;
    Reachability::setStatusForTesting(kWWAN);
    // The callback holds the main queue: the answers come on a queue of their own.
    auto delegate = std::make_shared<RecordingDelegate>("test.delegate");
    auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                        monoAudio(), std::nullopt);
    s->setDelegate(delegate);
    s->setDelegateQueue(platform::DispatchQueue::create("test.delegate"));
    s->setMonitorNetworkStateEnable(true);
    testsupport::ScopedGate deciding;
    s->setConnectionChangeActionCallback([gate = deciding.gate](uint64_t) {
        gate->wait();
        return true;
    });
    ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "asked"))),
              RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate->waitFor("state:2"));

    Reachability::setStatusForTesting(kWiFi);
    ASSERT_TRUE(deciding.gate->waitArrived());
    s->stop();
    ASSERT_TRUE(delegate->waitFor("state:4"));
    deciding.gate->open();
    platform::DispatchQueue::main()->sync([] {});
    // Behind the answer's handling on the session queue: nothing was started or cancelled.
    EXPECT_EQ(startAndWait(*s, std::nullopt), RVStreamStartFeedbackInvalidURL);
    EXPECT_EQ(startAndWait(*s, std::nullopt), RVStreamStartFeedbackInvalidURL);
    EXPECT_EQ(delegate->withoutStatus(), (std::vector<std::string>{"state:1", "state:2", "state:3", "state:4"}));
    EXPECT_EQ(s->currentNetworkTransition(), 6u);
    EXPECT_FALSE(nginx.isPublishing(NginxRtmp::kLiveApp, "asked"));
    EXPECT_TRUE(destroyAndRelease(s));
}

// The session's own monitor, reading the kernel's routes in a network namespace of the
// test's own (where nginx runs too, on that namespace's loopback): a Wi-Fi route replacing the
// cellular one restarts the stream, losing it stops the stream.
TEST_F(SessionNetwork, TheSessionFollowsRealRoutesInANamespace) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    // A cellular link with the default route, and a wired one (Wi-Fi for the session) beside it.
    net->mustIp({"link", "add", "wwtc0", "type", "veth", "peer", "name", "tcw1"});
    net->mustIp({"link", "set", "tcw1", "up"});
    net->mustIp({"addr", "add", "198.18.6.2/24", "dev", "wwtc0"});
    net->mustIp({"link", "set", "wwtc0", "up"});
    net->mustIp({"route", "add", "default", "via", "198.18.6.1", "dev", "wwtc0", "metric", "100"});
    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"link", "set", "tcv1", "up"});
    net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
    net->mustIp({"link", "set", "tcv0", "up"});

    NginxRtmp nginx;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                        monoAudio(), std::nullopt);
    ASSERT_EQ(s->internetReachability()->currentReachabilityStatus(), kWWAN);
    s->setDelegate(delegate);
    s->setMonitorNetworkStateEnable(true);
    Records network(RVQoSNetworkPostNotification, s->qos().get());
    ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "routes"))),
              RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate->waitFor("state:2"));

    // A better (lower-metric) route through the wired link: cellular to Wi-Fi, a restart.
    net->mustIp({"route", "add", "default", "via", "198.18.5.1", "dev", "tcv0", "metric", "10"});
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->count("state:2") == 2; }))
        << testing::PrintToString(delegate->events());
    EXPECT_EQ(s->currentNetworkTransition(), 6u);
    EXPECT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "routes"));

    // The unused cellular link goes (nothing the session acts on changes), then the wired
    // one: no network, the stream stops.
    net->mustIp({"link", "set", "wwtc0", "down"});
    net->mustIp({"link", "set", "tcv0", "down"});
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->count("state:4") == 2; }))
        << testing::PrintToString(delegate->events());
    EXPECT_EQ(s->currentNetworkTransition(), 3u);
    EXPECT_FALSE(s->isRunning());
    EXPECT_GE(network.count(), 2u);
    EXPECT_TRUE(destroyAndRelease(s));
}

// On a link too slow for the stream the adaptive bitrate goes down; once the link is fast
// again it climbs back to the configured bitrate, also on a connection made by a
// reconnection. The link is a throttled proxy in a namespace of the test's own, whose small
// TCP send buffers make the session feel the throttle at once.
TEST_F(SessionNetwork, TheBitrateClimbsBackToTheConfiguredOneAfterAThrottledPeriod) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    testsupport::writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 16384");
    ASSERT_EQ(testsupport::readFile("/proc/sys/net/ipv4/tcp_wmem").substr(0, 4), "4096");

    NginxRtmp nginx;
    testpeers::ThrottledTcpProxy proxy(nginx.rtmpPort());
    auto delegate = std::make_shared<RecordingDelegate>();
    constexpr uint64_t kConfigured = 320000;
    auto video = smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession);
    video.setAverageVideoBitRate(kConfigured);
    auto s = RVStreamingSession::create(video, monoAudio(), std::nullopt);
    s->setDelegate(delegate);
    s->setAutoReconnectEnable(true);
    s->enableAdaptiveBitrateControlWithMinVideoBitRate(192000);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/adapt";
    ASSERT_EQ(startAndWait(*s, platform::URL::parse(url)), RVStreamStartFeedbackSuccess);
    BackgroundMedia media(s);
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > kFps; }));

    // First the connection is lost and made again.
    proxy.cut();
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->count("state:2") == 2; }, std::chrono::seconds(60)))
        << testing::PrintToString(delegate->events());

    proxy.setRate(6000);
    ASSERT_TRUE(testsupport::waitFor([&] { return s->videoStreamingAverageBitRate() < kConfigured; },
                                     std::chrono::seconds(60)))
        << "the bitrate went down on the slow link";
    const auto lowered = *s->videoStreamingAverageBitRate();
    const auto recovered = std::chrono::steady_clock::now();
    proxy.setRate(0);
    ASSERT_TRUE(testsupport::waitFor([&] { return s->videoStreamingAverageBitRate() == kConfigured; },
                                     std::chrono::seconds(90)))
        << "still at " << *s->videoStreamingAverageBitRate();
    std::printf("bitrate %llu -> %llu within %.1f s of the link's recovery\n",
                static_cast<unsigned long long>(lowered), static_cast<unsigned long long>(kConfigured),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - recovered).count());
    EXPECT_EQ(delegate->count("state:2"), 2u) << "no further reconnection was needed";
    media.stop();
    EXPECT_TRUE(destroyAndRelease(s));
}
