// A stop or destroy always wins, against nginx-rtmp behind the fault proxy: one made while a
// start is being set up (resolving its URL, or in a handshake a stalled link never answers)
// cancels it at once and nothing goes on air, whatever answers later; a status on its way to
// the delegate when the stop comes is not delivered. A connection a stop ended is no error of
// any layer's log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "Gate.h"
#include "LogCapture.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"

using namespace sessiontest;
using testpeers::NginxRtmp;
using testsupport::ScopedGate;

namespace {

class SessionStop : public ProxiedNginxTest {
protected:
    // Its events on a queue of the test's own.
    std::shared_ptr<RVStreamingSession> make(const std::shared_ptr<RecordingDelegate>& delegate,
                                             const platform::DispatchQueuePtr& queue) {
        auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                            monoAudio(), std::nullopt);
        s->setDelegate(delegate);
        s->setDelegateQueue(queue);
        return s;
    }
};

}  // namespace

// The start is cancelled by a stop (answer 4) or a destroy (answer 1) while it resolves its URL
// (nothing connects at all) or while its handshake waits on a link that forwards nothing (the
// connect ends at once although the receive timeout is minutes away). No state 2, nothing
// running, the encoders gone, and once the link forwards again nothing reaches nginx.
TEST_F(SessionStop, AStopOrDestroyDuringSetUpCancelsTheStart) {
    enum class Stage { Resolving, Handshaking };
    struct Case {
        const char* name;
        Stage stage;
        bool destroy;
        int answer;
        std::vector<std::string> states;
    };
    const Case cases[] = {
        {"stop while resolving", Stage::Resolving, false, RVStreamStartFeedbackConnectFailed, {}},
        {"destroy while resolving", Stage::Resolving, true, RVStreamStartFeedbackRTMPSessionRefused, {}},
        {"stop in the handshake", Stage::Handshaking, false, RVStreamStartFeedbackConnectFailed,
         {"state:1", "state:3", "state:4"}},
        {"destroy in the handshake", Stage::Handshaking, true, RVStreamStartFeedbackRTMPSessionRefused,
         {"state:1", "state:3", "state:4"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = "setup" + std::to_string(n++);
        const size_t connectionsBefore = proxy_->connectionCount();
        ScopedGate resolution;
        auto dispatch = std::make_shared<FakeDispatch>();
        dispatch->enabled = c.stage == Stage::Resolving;
        dispatch->answer = [gate = resolution.gate](const platform::URL& u) {
            gate->wait();  // on the session queue
            return std::optional<platform::URL>(u);
        };
        ScopedDispatch scoped(dispatch);
        proxy_->setStalled(c.stage == Stage::Handshaking);

        auto delegate = std::make_shared<RecordingDelegate>("test.delegate");
        auto s = make(delegate, platform::DispatchQueue::create("test.delegate"));
        s->setReceiveTimeout(300);
        LogCapture log;
        Feedback answer;
        s->startWithPushURL(proxiedUrl(NginxRtmp::kLiveApp, stream), answer.callback());
        if (c.stage == Stage::Resolving) {
            ASSERT_TRUE(resolution.gate->waitArrived());
        } else {
            ASSERT_TRUE(testsupport::waitFor([&] { return proxy_->connectionCount() > connectionsBefore; }));
            ASSERT_TRUE(delegate->waitFor("state:1"));
        }
        EXPECT_TRUE(s->h264Encoder() || c.stage == Stage::Resolving);

        if (c.destroy) s->destroy();
        else s->stop();
        resolution.gate->open();
        EXPECT_EQ(answer.wait(), c.answer);
        EXPECT_FALSE(s->isRunning());
        EXPECT_FALSE(s->h264Encoder());
        EXPECT_FALSE(s->aacEncoder());
        if (!c.states.empty()) {
            EXPECT_TRUE(delegate->waitFor(c.states.back()));
        }
        EXPECT_EQ(delegate->withoutStatus(), c.states);
        // A connection a stop ended failed on purpose: no layer logs it as an error.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("[E]"), std::string::npos) << line;
        if (!c.destroy) {
            EXPECT_EQ(startAndWait(*s, std::nullopt), RVStreamStartFeedbackInvalidURL) << "nothing runs";
        }

        // Whatever answers now finds nothing to publish: the link forwards again, the
        // cancelled connection is gone, and nginx never saw a publisher.
        proxy_->setStalled(false);
        EXPECT_TRUE(testsupport::waitFor([&] { return proxy_->openConnectionCount() == 0; }));
        EXPECT_EQ(proxy_->connectionCount() - connectionsBefore, c.stage == Stage::Handshaking ? 1u : 0u);
        EXPECT_FALSE(nginx_->isPublishing(NginxRtmp::kLiveApp, stream));
        EXPECT_FALSE(std::filesystem::exists(nginx_->recordingPath(stream))) << "nothing was recorded";
        EXPECT_EQ(delegate->count("state:2"), 0u);
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// A status that is on its way to the delegate queue when the stop comes is not delivered:
// the delegate hears nothing of the stream after the stop.
TEST_F(SessionStop, AStatusOnItsWayWhenTheStopComesIsNotDelivered) {
    auto queue = platform::DispatchQueue::create("test.delegate");
    auto delegate = std::make_shared<RecordingDelegate>("test.delegate");
    auto s = make(delegate, queue);
    ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx_->rtmpUrl(NginxRtmp::kLiveApp, "status"))),
              RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(delegate->waitFor("state:2"));
    // One status reaches the delegate while the stream runs.
    const auto rtmp = s->rtmpSession();
    const RVStreamStatus status(15, 43, 400000);
    RVStreamingSessionAccess::relay(*s).rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(rtmp, status, 64000, 336000);
    ASSERT_TRUE(delegate->waitFor("status"));
    const size_t delivered = delegate->count("status");

    // The next one is queued for the delegate before the stop and reaches its queue after it.
    ScopedGate held;
    queue->async([gate = held.gate] { gate->wait(); });
    ASSERT_TRUE(held.gate->waitArrived());
    RVStreamingSessionAccess::relay(*s).rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(rtmp, status, 64000, 336000);
    s->stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return !s->isRunning() && !rtmp->isRunning(); }));
    held.gate->open();
    ASSERT_TRUE(delegate->waitFor("state:4"));
    EXPECT_EQ(delegate->count("status"), delivered) << testing::PrintToString(delegate->events());
    EXPECT_TRUE(destroyAndRelease(s));
}
