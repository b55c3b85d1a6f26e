// Reconnection against nginx-rtmp behind a fault proxy the tests control: a cut link comes
// back and the recording goes on, refused connects run out of attempts, a stop ends a pending
// reconnection, a half-open cut meets "NetStream.Publish.BadName" until nginx drops the dead
// publisher, the 30 s window that lets a new loss continue the last sequence's count, and a
// dynamic push URL signed afresh for every attempt while the application's own URL stays its
// URL, and an interruption handler's answer that comes after a stop (the long waits on the
// fake clock).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>

#include "Gate.h"
#include "LogCapture.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "adapt/RVStreamDataCollector.h"
#include "core/rova_url_sign.h"
#include <tidecast/platform/media/AudioFormat.h>
#include "platform/runtime/Clock.h"
#include "publish/RTMPSessionNginxSupport.h"
#include "rtmp/rtmp_log.h"

using namespace sessiontest;
using rtmpsessiontest::decodeErrors;
using rtmpsessiontest::probeStream;
using testpeers::NginxRtmp;

namespace {

class SessionReconnect : public ProxiedNginxTest {
protected:
    // Through the proxy, into the application whose recordings survive a reconnection.
    std::string url(const std::string& stream) const { return proxiedUrl(NginxRtmp::kResumeApp, stream); }
    std::shared_ptr<RVStreamingSession> make(std::optional<RVStream> stream = std::nullopt) {
        auto s = RVStreamingSession::create(smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                            monoAudio(), std::move(stream));
        s->setDelegate(delegate_);
        s->setAutoReconnectEnable(true);
        return s;
    }
    // A stream record of the resuming application whose publish host is the proxy.
    RVStream record(const std::string& title, const std::string& key, const std::string& security) const {
        RVStream stream;
        stream.setHubName(NginxRtmp::kResumeApp);
        stream.setTitle(title);
        stream.setPublishKey(key);
        stream.setPublishSecurity(security);
        stream.setHosts(nlohmann::json{{"publish", {{"rtmp", "127.0.0.1:" + std::to_string(proxy_->port())}}}});
        return stream;
    }
    int start(RVStreamingSession& s, std::optional<platform::URL> u) { return startAndWait(s, std::move(u)); }
    size_t count(const std::string& event) const { return delegate_->count(event); }
    bool waitForCount(const std::string& event, size_t n) const { return delegate_->waitForCount(event, n); }
    // Without media nothing is written and a cut goes unnoticed: on the fake clock (where no
    // real-time pusher runs) a few PCM buffers make the session write until it notices.
    bool writeUntilLost(RVStreamingSession& s, size_t lossesBefore) {
        return writeUntil(s, [&] { return count("state:5") > lossesBefore; });
    }
    bool writeUntil(RVStreamingSession& s, const std::function<bool()>& noticed) {
        const auto asbd = platform::linearPCMDescription(kSampleRate, 1, 16);
        auto pcm = testsupport::makeTones(kSampleRate, 1, kFramesPerBuffer, {{440}}, 0.25, 0);
        const platform::AudioBuffer buffer{1, static_cast<uint32_t>(pcm.size() * sizeof(int16_t)), pcm.data()};
        return testsupport::waitFor(
            [&] {
                s.pushAudioBuffer(buffer, asbd);
                return noticed();
            },
            std::chrono::seconds(60));
    }
    // A start without a URL answers 5 after everything queued on the session queue before it
    // has run, and 2 if something started the stream meanwhile.
    int probe(RVStreamingSession& s) { return start(s, std::nullopt); }

    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// The decoders' complaints about a recording ("" when clean). nginx numbers an appended part
// from the last tag in the file, whichever track it belongs to, so the other track may step
// back a few milliseconds at the seam; the muxer's notes about that are not decoding errors.
std::string decodingErrors(const std::string& path) {
    std::istringstream lines(decodeErrors(path));
    std::string out;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("non monotonically increasing dts") == std::string::npos) out += line + "\n";
    }
    return out;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The link breaks while publishing: state 5, a new connection with fresh sequence headers and
// onMetaData, and nginx's recording (appended across the gap) decodes from end to end.
TEST_F(SessionReconnect, ACutLinkComesBackAndTheRecordingDecodesAcrossTheGap) {
    auto s = make();
    s->enableAdaptiveBitrateControlWithMinVideoBitRate(200000);
    const auto manager = s->adaptiveQualityManager();
    ASSERT_EQ(start(*s, platform::URL::parse(url("cut"))), RVStreamStartFeedbackSuccess);
    BackgroundMedia media(s);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, "cut"));
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > 2 * kFps; }));

    const auto cutAt = std::chrono::steady_clock::now();
    proxy_->cut();
    ASSERT_TRUE(waitForCount("state:5", 1)) << testing::PrintToString(delegate_->events());
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    const double connected = msSince(cutAt);
    // The new connection told nginx everything afresh: the picture's size and rate from
    // onMetaData, the profile from the AVC sequence header, the rate from the AAC one.
    std::string stat;
    ASSERT_TRUE(testsupport::waitFor([&] {
        stat = nginx_->streamStat(NginxRtmp::kResumeApp, "cut");
        return stat.find("<publishing/>") != std::string::npos && stat.find("<profile>Baseline</profile>") != std::string::npos &&
               stat.find("<sample_rate>44100</sample_rate>") != std::string::npos;
    })) << stat;
    EXPECT_NE(stat.find("<width>320</width>"), std::string::npos) << stat;
    EXPECT_NE(stat.find("<frame_rate>15</frame_rate>"), std::string::npos) << stat;
    const double recording = msSince(cutAt);
    std::printf("cut to connected again: %.0f ms; to nginx recording the new connection: %.0f ms\n", connected,
                recording);
    EXPECT_EQ(proxy_->connectionCount(), 2u);
    EXPECT_FALSE(s->hasTryedReconnecting()) << "the sequence ended with its successful attempt";
    EXPECT_EQ(s->reconnectCount(), 1);
    // Adaptation goes on with the new connection.
    EXPECT_TRUE(manager->collector()->hasStreamObserver(manager.get()));
    EXPECT_EQ(manager->collector()->sendingBuffer(), s->rtmpSession()->sendingBuffer());

    const int before = media.picturesTaken();
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > before + 2 * kFps; }));
    media.stop();
    s->stop();
    ASSERT_TRUE(waitForCount("state:4", 1));
    EXPECT_EQ(delegate_->withoutStatus(),
              (std::vector<std::string>{"state:1", "state:2", "state:5", "state:1", "state:2", "state:3", "state:4"}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !nginx_->isPublishing(NginxRtmp::kResumeApp, "cut"); }));

    const std::string rec = nginx_->recordingPath("cut");
    EXPECT_EQ(probeStream(rec, "v:0", "codec_name,width,height"), "h264,320,240\n");
    EXPECT_EQ(probeStream(rec, "a:0", "codec_name,sample_rate,channels"), "aac,44100,1\n");
    EXPECT_EQ(decodingErrors(rec), "");
    // Both connections' pictures are in it: about 4 s of them.
    const std::string frames = probeStream(rec, "v:0", "nb_read_frames");
    EXPECT_GT(std::atoi(frames.c_str()), 3 * kFps) << frames;
}

// nginx crashes and comes back while pictures and a tone are published: the session
// reconnects, and the recording nginx makes of the new connection decodes without an error,
// each track's timestamps growing from its first packet (nginx counts from the first tag it
// gets, and would stamp audio that came after the first picture but before it 0).
TEST_F(SessionReconnect, TheRecordingAfterTheServerCameBackIsClean) {
    auto s = make();
    ASSERT_EQ(start(*s, platform::URL::parse(nginx_->rtmpUrl(NginxRtmp::kLiveApp, "crash"))),
              RVStreamStartFeedbackSuccess);
    BackgroundMedia media(s);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "crash"));
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > kFps; }));

    nginx_->restart();
    ASSERT_TRUE(waitForCount("state:5", 1)) << testing::PrintToString(delegate_->events());
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    const int before = media.picturesTaken();
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > before + 2 * kFps; }));
    media.stop();
    s->stop();
    ASSERT_TRUE(waitForCount("state:4", 1));
    ASSERT_TRUE(testsupport::waitFor([&] { return !nginx_->isPublishing(NginxRtmp::kLiveApp, "crash"); }));

    const std::string rec = nginx_->recordingPath("crash");
    std::string detail;
    EXPECT_TRUE(rtmpsessiontest::timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");
}

// Every reconnection attempt is refused: three attempts (state 5 each time, one connect
// each), then state 6 with "rova.error.reconnect" -1400, and no attempt after that.
TEST_F(SessionReconnect, RefusedAttemptsRunOutThenTheSessionGivesUp) {
    platform::FakeClock clock;
    auto s = make();
    // The application consents to reconnecting once, for the loss (on the main queue); what
    // the attempts meet does not ask it again.
    std::atomic<int> asked{0};
    std::atomic<bool> onMainQueue{true};
    s->setConnectionInterruptionHandler([&](const platform::ErrorPtr& error) {
        if (!platform::DispatchQueue::isMainThread()) onMainQueue = false;
        EXPECT_TRUE(error && error->domain == RVRTMPSessionErrorDomain);
        ++asked;
        return true;
    });
    ASSERT_EQ(start(*s, platform::URL::parse(url("refused"))), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(waitForCount("state:2", 1));
    proxy_->setRefusing(true);
    proxy_->cut();
    ASSERT_TRUE(writeUntilLost(*s, 0));
    // Each attempt waits at most 2, 4 and 6 s, counted from the failure before it.
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(waitForCount("state:5", attempt)) << testing::PrintToString(delegate_->events());
        EXPECT_EQ(s->streamState(), RVStreamStateAutoReconnecting);
        EXPECT_EQ(s->reconnectCount(), static_cast<int32_t>(attempt));
        clock.advanceMs(2000 * attempt);
        ASSERT_TRUE(waitForCount("state:1", attempt + 1)) << "attempt " << attempt << " connects";
    }
    ASSERT_TRUE(delegate_->waitFor("error:rova.error.reconnect:-1400"));
    // Said in words, not only by its number.
    ASSERT_NE(delegate_->lastError(), nullptr);
    EXPECT_NE(delegate_->lastError()->description.find("could not be won back"), std::string::npos);
    EXPECT_EQ(s->streamState(), RVStreamStateError);
    EXPECT_FALSE(s->isRunning());
    EXPECT_EQ(s->reconnectCount(), 0);
    EXPECT_EQ(count("state:5"), 3u);
    EXPECT_EQ(count("error:rova.error.reconnect:-1400"), 1u);
    EXPECT_FALSE(delegate_->has("state:6")) << "giving up changes the state without a callback";
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(onMainQueue.load());

    // No timer is left: with the server back, time passes and nothing connects.
    proxy_->setRefusing(false);
    clock.advanceMs(60000);
    EXPECT_EQ(probe(*s), RVStreamStartFeedbackInvalidURL) << "nothing started the stream again";
    EXPECT_EQ(proxy_->connectionCount(), 1u);
    EXPECT_EQ(count("state:1"), 4u);
}

// The application stops while an attempt waits: it never runs, the state reads 4, and a
// later loss starts a sequence of its own.
TEST_F(SessionReconnect, AStopDuringAPendingAttemptRestartsNothing) {
    platform::FakeClock clock;
    auto s = make();
    ASSERT_EQ(start(*s, platform::URL::parse(url("stopped"))), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(waitForCount("state:2", 1));
    proxy_->cut();
    ASSERT_TRUE(writeUntilLost(*s, 0));
    EXPECT_TRUE(s->hasTryedReconnecting());
    s->stop();
    ASSERT_TRUE(waitForCount("state:4", 1)) << testing::PrintToString(delegate_->events());
    EXPECT_FALSE(s->hasTryedReconnecting());
    clock.advanceMs(60000);
    EXPECT_EQ(probe(*s), RVStreamStartFeedbackInvalidURL) << "no attempt started the stream";
    EXPECT_EQ(proxy_->connectionCount(), 1u);
    EXPECT_EQ(s->streamState(), RVStreamStateDisconnected);
    EXPECT_EQ(delegate_->withoutStatus(), (std::vector<std::string>{"state:1", "state:2", "state:5", "state:4"}));
}

// A half-open cut: the client's side is reset while nginx still holds the old publisher, so
// the first attempt is told "NetStream.Publish.BadName" and the session retries through it
// until nginx drops the idle publisher. (The RTMP library does not act on that status: the
// attempt fails when no "NetStream.Publish.Start" came within the receive timeout, here the
// shortest one.)
TEST_F(SessionReconnect, APublisherNginxStillHoldsIsRetriedUntilItIsDropped) {
    auto s = make();
    s->setReceiveTimeout(3);
    ASSERT_EQ(start(*s, platform::URL::parse(url("halfopen"))), RVStreamStartFeedbackSuccess);
    BackgroundMedia media(s);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, "halfopen"));
    ASSERT_TRUE(testsupport::waitFor([&] { return media.picturesTaken() > kFps; }));
    const auto cutAt = std::chrono::steady_clock::now();
    proxy_->cutClientSide();
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    std::printf("half-open cut to connected again: %.0f ms (nginx drops an idle publisher after %d s)\n",
                msSince(cutAt), NginxRtmp::kIdlePublisherSeconds);
    EXPECT_GE(count("state:5"), 2u) << "the first attempt met the old publisher";
    EXPECT_FALSE(delegate_->has("error:rova.error.reconnect:-1400"));
    EXPECT_NE(nginx_->errorLog().find("already publishing"), std::string::npos);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, "halfopen"));
    media.stop();
    s->stop();
    EXPECT_TRUE(waitForCount("state:4", 1));
}

// A loss within 30 s of a successful attempt continues that sequence's count; a loss later
// than that starts again at 0. The first sequence here is healed by its second attempt.
TEST_F(SessionReconnect, ALossSoonAfterARecoveryContinuesItsCount) {
    struct Case {
        uint64_t gapMs;
        size_t attemptsLeft;
    };
    for (const Case c : {Case{10000, 1}, Case{40000, 3}}) {
        SCOPED_TRACE(c.gapMs);
        platform::FakeClock clock;
        delegate_ = std::make_shared<RecordingDelegate>();
        auto s = make();
        ASSERT_EQ(start(*s, platform::URL::parse(url("window" + std::to_string(c.gapMs)))),
                  RVStreamStartFeedbackSuccess);
        ASSERT_TRUE(waitForCount("state:2", 1));

        proxy_->setRefusing(true);
        proxy_->cut();
        ASSERT_TRUE(writeUntilLost(*s, 0));
        clock.advanceMs(2000);
        ASSERT_TRUE(waitForCount("state:5", 2)) << "the first attempt is refused";
        proxy_->setRefusing(false);
        clock.advanceMs(4000);
        ASSERT_TRUE(waitForCount("state:2", 2)) << "the second attempt connects";
        EXPECT_EQ(s->reconnectCount(), 2);

        clock.advanceMs(c.gapMs);
        proxy_->setRefusing(true);
        proxy_->cut();
        ASSERT_TRUE(writeUntilLost(*s, 2));
        const size_t before = count("state:1");
        for (size_t attempt = 1; attempt <= c.attemptsLeft; ++attempt) {
            ASSERT_TRUE(waitForCount("state:5", 2 + attempt));
            clock.advanceMs(6000);
            ASSERT_TRUE(waitForCount("state:1", before + attempt));
        }
        ASSERT_TRUE(delegate_->waitFor("error:rova.error.reconnect:-1400"));
        EXPECT_EQ(count("state:1"), before + c.attemptsLeft);
        EXPECT_EQ(count("state:5"), 2 + c.attemptsLeft);
        proxy_->setRefusing(false);
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// A stream record with a dynamic key: every attempt signs the push URL afresh (a new nonce
// and token), rather than reusing the one the lost connection had.
TEST_F(SessionReconnect, EveryAttemptSignsADynamicUrlAfresh) {
    platform::FakeClock clock;
    auto s = make(record("signed", "secret-key", "dynamic"));
    Feedback f;
    s->startWithFeedback(f.callback());
    ASSERT_EQ(f.wait(), RVStreamStartFeedbackSuccess);
    const std::string first = s->rtmpSession()->pushURL()->toString();
    EXPECT_NE(first.find("/resume/signed?nonce="), std::string::npos) << first;

    // The record signs with the time in whole seconds: the loss comes a second later.
    clock.advanceMs(1000);
    proxy_->cut();
    ASSERT_TRUE(writeUntilLost(*s, 0));
    clock.advanceMs(2000);
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    const std::string second = s->rtmpSession()->pushURL()->toString();
    const auto nonceOf = [](const std::string& u) { return std::stoll(u.substr(u.find("nonce=") + 6)); };
    EXPECT_GT(nonceOf(second), nonceOf(first)) << second;
    const std::string nonce = std::to_string(nonceOf(second));
    EXPECT_EQ(second, "rtmp://127.0.0.1:" + std::to_string(proxy_->port()) + "/resume/signed?nonce=" + nonce +
                          "&token=" + hmacSha1WithSecret("/resume/signed?nonce=" + nonce, "secret-key"));
    EXPECT_EQ(s->pushURL()->toString(), second);
    EXPECT_TRUE(destroyAndRelease(s));
}

// A session with a stream record, started with the application's own URL: the reconnection
// after a cut goes back to that URL, not to the one the record would give.
TEST_F(SessionReconnect, AReconnectionKeepsTheApplicationsOwnUrl) {
    platform::FakeClock clock;
    auto s = make(record("record", "static-key", "static"));
    const std::string own = url("own");
    ASSERT_EQ(start(*s, platform::URL::parse(own)), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, "own"));

    proxy_->cut();
    ASSERT_TRUE(writeUntilLost(*s, 0));
    clock.advanceMs(2000);
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    EXPECT_EQ(s->rtmpSession()->pushURL()->toString(), own);
    EXPECT_EQ(s->pushURL()->toString(), own);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, "own"));
    EXPECT_FALSE(nginx_->isPublishing(NginxRtmp::kResumeApp, "record"));
    EXPECT_EQ(proxy_->connectionCount(), 2u);
    EXPECT_TRUE(destroyAndRelease(s));
}

// The application's interruption handler is still deciding when the application stops: its
// answer, yes or no, changes nothing afterwards (no reconnection, no error, no state 5).
TEST_F(SessionReconnect, AnInterruptionAnswerAfterAStopChangesNothing) {
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect);
        platform::FakeClock clock;
        // The handler holds the main queue: the answers come on a queue of their own.
        delegate_ = std::make_shared<RecordingDelegate>("test.delegate");
        auto s = make();
        s->setDelegateQueue(platform::DispatchQueue::create("test.delegate"));
        testsupport::ScopedGate deciding;
        s->setConnectionInterruptionHandler([gate = deciding.gate, reconnect](const platform::ErrorPtr&) {
            gate->wait();
            return reconnect;
        });
        const size_t connectionsBefore = proxy_->connectionCount();
        ASSERT_EQ(start(*s, platform::URL::parse(url(reconnect ? "yes" : "no"))), RVStreamStartFeedbackSuccess);
        ASSERT_TRUE(waitForCount("state:2", 1));
        proxy_->cut();
        ASSERT_TRUE(writeUntil(*s, [&] { return deciding.gate->arrived(); })) << "the handler is asked";

        s->stop();
        EXPECT_EQ(probe(*s), RVStreamStartFeedbackInvalidURL) << "the stop has run";
        // Stopped as any stop stops: the state reads 4 and the delegate hears it, although
        // the lost connection had nothing left to close.
        EXPECT_TRUE(delegate_->waitFor("state:4"));
        EXPECT_EQ(s->streamState(), RVStreamStateDisconnected);
        deciding.gate->open();
        platform::DispatchQueue::main()->sync([] {});
        EXPECT_EQ(probe(*s), RVStreamStartFeedbackInvalidURL) << "the answer has been handled";
        clock.advanceMs(60000);
        EXPECT_EQ(probe(*s), RVStreamStartFeedbackInvalidURL) << "no attempt started the stream";
        EXPECT_EQ(count("state:5"), 0u);
        for (const auto& e : delegate_->events()) EXPECT_NE(e.rfind("error:", 0), 0u) << e;
        EXPECT_EQ(proxy_->connectionCount(), connectionsBefore + 1);
        EXPECT_FALSE(s->isRunning());
        EXPECT_FALSE(s->hasTryedReconnecting());
        EXPECT_EQ(s->streamState(), RVStreamStateDisconnected);
        EXPECT_EQ(delegate_->withoutStatus(), (std::vector<std::string>{"state:1", "state:2", "state:4"}));
        EXPECT_TRUE(destroyAndRelease(s));
    }
}

// The stream name (often the stream key) and every query value stay out of the log at its
// most verbose level, the RTMP library's chunk dumps included, through a lost connection, the
// interruption handler's consent, a reconnection, a second loss it declines and the shutdown
// that follows (whose error line names the push path).
TEST_F(SessionReconnect, NoLogLineCarriesTheStreamNameOrAQueryValue) {
    platform::FakeClock clock;
    LogCapture log;
    struct Everything {
        const int saved = ROVA_RTMP_LogGetLevel();
        Everything() { ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGDEBUG2); }
        ~Everything() { ROVA_RTMP_LogSetLevel(saved); }
    } rtmpLibraryLevel;
    auto s = make();
    std::atomic<int> asked{0};
    s->setConnectionInterruptionHandler([&](const platform::ErrorPtr&) { return ++asked == 1; });
    const std::string name = "StreamKey7Q";
    const std::vector<std::string> secrets = {name.substr(2), "KeyValue1x", "TokenValue2x", "NonceValue3x"};
    ASSERT_EQ(start(*s, platform::URL::parse(url(name) + "?key=KeyValue1x&token=TokenValue2x;nonce=NonceValue3x")),
              RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kResumeApp, name));

    proxy_->cut();
    ASSERT_TRUE(writeUntilLost(*s, 0));
    clock.advanceMs(2000);
    ASSERT_TRUE(waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    proxy_->cut();
    ASSERT_TRUE(writeUntil(*s, [&] { return delegate_->lastError() != nullptr; }))
        << testing::PrintToString(delegate_->events());
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(destroyAndRelease(s));

    const auto lines = log.lines();
    // The lines that name the path are there, with the stream name shortened.
    size_t pathLines = 0;
    for (const auto& line : lines) {
        if (line.find("auto reconnect with error") != std::string::npos ||
            line.find("RTMP session shutdown with remote ip") != std::string::npos) {
            ++pathLines;
            EXPECT_NE(line.find("path: /resume/St\u2026"), std::string::npos) << line;
        }
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    EXPECT_EQ(pathLines, 2u);
}
